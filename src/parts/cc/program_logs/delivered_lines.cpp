#include "parts/cc/program_logs/delivered_lines.hpp"

#include "parts/cc/program_logs/per_position_file.hpp"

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

std::optional<LastDelivered> LastDelivered::after(const std::optional<LastDelivered>& before,
                                                  const std::vector<LogFrame>& frames) {
    if (frames.empty()) return before;
    const std::string& line_time = frames.back().line_time;
    auto time = rfc3339::parse_instant(line_time);
    if (!time) return before;
    // The engine writes one instant one way, so equal texts are equal times. A line at that
    // time may sit anywhere in the batch: stamps need not follow the log's order.
    std::size_t at_time = 0;
    for (const auto& frame : frames) at_time += frame.line_time == line_time ? 1 : 0;
    if (before && before->time == *time) at_time += before->at_time;
    return LastDelivered{*time, line_time, at_time};
}

net::awaitable<Delivery> Delivery::claim(const std::filesystem::path& positions_dir, const std::string& program_id) {
    auto record = record_of(positions_dir, program_id);
    auto guard = co_await record->lock();
    co_return Delivery(std::move(record), std::move(guard));
}

bool Delivery::delivered(const std::vector<LogFrame>& frames, const ChannelEntry& channel, bool position_moves) {
    last_ = LastDelivered::after(last_, frames);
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
