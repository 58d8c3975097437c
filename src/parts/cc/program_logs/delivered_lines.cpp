/*
 * Keeps, per positions directory and program, the last line this process delivered and the
 * connection it went out on, and moves the stored log position after each batch. Delivery::claim
 * locks the program's record, so one tail holds it at a time. start_on picks where the tail
 * resumes. sent then takes the positions file lock, reads refresh_tailing and lets delivered
 * decide what moves.
 */
#include "parts/cc/program_logs/delivered_lines.hpp"

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/per_position_file.hpp"

namespace tolvik::parts::cc::program_logs {

namespace net = boost::asio;
using channel_manager::manager::LogFrame;

namespace {

// A tail on another connection goes back this far before the line the stored position last
// moved to, as a stored position lies that far before its line.
constexpr std::int64_t OVERLAP_SECONDS = 60;

using Record = runtime::Shared<std::optional<RememberedLine>>;

struct RecordCell {
    // A record starts empty: nothing has been delivered since the agent started.
    Record record = runtime::make_shared_cell(std::optional<RememberedLine>{});
};

Record record_of(const std::filesystem::path& positions_dir, const std::string& program_id) {
    // This is a function-local static, so every claim on the same directory and program shares one
    // record for the life of the process.
    static PerPositionFile<RecordCell> records;
    return records.of(positions_dir, program_id).record;
}

}  // namespace

std::optional<LastDelivered> LastDelivered::of(const LogFrame& line, std::size_t at_time) {
    auto time = rfc3339::parse_instant(line.line_time);
    // A line whose time does not parse gives nothing, so it never becomes a resume point.
    if (!time) return std::nullopt;
    return LastDelivered{*time, line.line_time, at_time};
}

net::awaitable<Delivery> Delivery::claim(const std::filesystem::path& positions_dir, const std::string& program_id) {
    auto record = record_of(positions_dir, program_id);
    auto guard = co_await record->lock();
    co_return Delivery(positions_dir, program_id, std::move(record), std::move(guard));
}

void Delivery::start_on(const ChannelEntry& channel) {
    const auto& line = remembered();
    if (!line) return;
    if (same_channel(line->channel, channel)) {
        go_on_after_remembered();
    } else if (line->position_line) {
        // For example, a position line at 1,000,000,000 s since the epoch gives the overlap point
        // "999999940000000", which is its microsecond count 60 s earlier.
        overlap_point_ =
            std::to_string(line->position_line->microseconds_since_epoch() - OVERLAP_SECONDS * 1'000'000);
    }
}

bool Delivery::delivered(const std::vector<LogFrame>& frames, std::size_t last_at_time, const ChannelEntry& channel,
                         bool position_moves) {
    if (frames.empty()) return false;
    if (auto line = LastDelivered::of(frames.back(), last_at_time)) last_ = std::move(line);
    // Once the tail is frozen, last_ still follows the batches, but neither the record nor the
    // position moves.
    if (frozen_) return false;
    // No time is known, so nothing is recorded, though the position still moves.
    if (!last_) return true;
    if (went_out_on_ && !same_channel(*went_out_on_, channel)) switched_ = true;
    went_out_on_ = channel;
    auto position_line = *guard_ ? (*guard_)->position_line : std::nullopt;
    // The position line keeps its old value unless refresh_tailing is clear, in which case it
    // follows this batch's last line.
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

void Delivery::sent(const std::vector<LogFrame>& frames, std::size_t last_at_time,
                    const std::optional<ChannelEntry>& channel) {
    if (!channel) {
        failed();
        return;
    }
    // Asked under the file's lock, so that the remembered lines move with the position.
    auto lock = lock_log_positions(positions_dir_, program_id_);
    auto positions = LogPositions::load(positions_dir_, program_id_);
    // A missing positions file counts as refresh_tailing being clear.
    bool position_moves = !positions || !positions->refresh_tailing;
    if (delivered(frames, last_at_time, *channel, position_moves)) {
        advance_log_position(positions_dir_, program_id_, frames.back().line_time);
    }
}

bool same_channel(const ChannelEntry& a, const ChannelEntry& b) {
    if (a.expired() || b.expired()) return false;
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace tolvik::parts::cc::program_logs
