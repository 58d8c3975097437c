#include "parts/cc/program_logs/delivered_lines.hpp"

#include "parts/cc/program_logs/per_position_file.hpp"

#include <algorithm>

namespace tolvik::parts::cc::program_logs {

namespace net = boost::asio;
using channel_manager::manager::LogFrame;

namespace {

using Record = runtime::Shared<std::optional<RememberedLine>>;

struct RecordCell {
    Record record = runtime::make_shared_cell(std::optional<RememberedLine>{});
};

Record record_of(const std::filesystem::path& positions_dir, const std::string& program_id) {
    static PerPositionFile<RecordCell> records;
    return records.of(positions_dir, program_id).record;
}

}  // namespace

void DeliveredTimes::add(const rfc3339::Instant& time) {
    auto place = std::ranges::lower_bound(counts_, time, {}, &AtTime::time);
    if (place == counts_.end() || place->time != time) place = counts_.insert(place, AtTime{time});
    ++place->lines;
}

std::size_t DeliveredTimes::count(const rfc3339::Instant& time) const {
    auto place = std::ranges::lower_bound(counts_, time, {}, &AtTime::time);
    return place != counts_.end() && place->time == time ? place->lines : 0;
}

void DeliveredTimes::forget_far_from(const rfc3339::Instant& last) {
    auto from = std::ranges::lower_bound(counts_, rfc3339::Instant{last.seconds - SPAN, last.subsecond}, {},
                                         &AtTime::time);
    auto to = std::ranges::upper_bound(from, counts_.end(), rfc3339::Instant{last.seconds + SPAN, last.subsecond}, {},
                                       &AtTime::time);
    if (static_cast<std::size_t>(to - from) > MAX_TIMES) from = to - MAX_TIMES;
    counts_.erase(to, counts_.end());
    counts_.erase(counts_.begin(), from);
}

std::optional<LastDelivered> LastDelivered::after(std::optional<LastDelivered> before,
                                                  const std::vector<LogFrame>& frames) {
    if (frames.empty()) return before;
    const std::string& line_time = frames.back().line_time;
    auto time = rfc3339::parse_instant(line_time);
    if (!time) return before;
    auto recent = before ? std::move(before->recent) : DeliveredTimes{};
    for (const auto& frame : frames) {
        if (auto stamp = rfc3339::parse_instant(frame.line_time)) recent.add(*stamp);
    }
    // Counted before anything is forgotten: the last line's own time is near itself, but
    // the cap could still take it.
    auto at_time = recent.count(*time);
    recent.forget_far_from(*time);
    return LastDelivered{*time, line_time, at_time, std::move(recent)};
}

net::awaitable<Delivery> Delivery::claim(const std::filesystem::path& positions_dir, const std::string& program_id) {
    auto record = record_of(positions_dir, program_id);
    auto guard = co_await record->lock();
    co_return Delivery(std::move(record), std::move(guard));
}

bool Delivery::delivered(const std::vector<LogFrame>& frames, const ChannelEntry& channel, bool position_moves) {
    last_ = LastDelivered::after(std::move(last_), frames);
    if (frozen_) return false;
    if (!last_) return true;
    if (went_out_on_ && !same_channel(*went_out_on_, channel)) switched_ = true;
    went_out_on_ = channel;
    auto position_line = *guard_ ? (*guard_)->position_line : std::nullopt;
    if (position_moves) position_line = last_->time;
    if (switched_) {
        // The line written last with nothing missing before it is still the one on the
        // first connection.
        if (*guard_) (*guard_)->position_line = position_line;
        return true;
    }
    *guard_ = RememberedLine{*last_, channel, position_line};
    return true;
}

bool same_channel(const ChannelEntry& a, const ChannelEntry& b) {
    if (a.expired() || b.expired()) return false;
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace tolvik::parts::cc::program_logs
