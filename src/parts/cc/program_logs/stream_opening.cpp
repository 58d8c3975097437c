/*
 * Builds one opening of a program's log stream from what the tail has delivered. The constructor
 * picks the point to go on from and derives the request's since from it. `open` then starts the
 * after-delivered filter only when there is a last delivered line. `take` places each payload and
 * passes it through that filter, or straight out when there is none. The expected order is
 * construct, `open`, then `take` or `quiet`.
 */
#include "parts/cc/program_logs/stream_opening.hpp"

#include "parts/cc/program_logs/log_positions.hpp"

#include <charconv>

namespace tolvik::parts::cc::program_logs {

namespace {

// A stream resumes a minute before the point it goes on from: the stored position (itself a
// minute before the last line forwarded), or the last line delivered.
constexpr std::int64_t BACKTRACK_SECONDS = 60;

std::optional<std::string> load_resume_point(const std::filesystem::path& dir, const std::string& program_id) {
    auto positions = LogPositions::load(dir, program_id);
    // A missing or unreadable positions file means the opening has no stored point.
    if (!positions) return std::nullopt;
    return positions->get_timestamp(program_id);
}

}  // namespace

StreamOpening::StreamOpening(const Delivery& delivery, const std::filesystem::path& positions_dir,
                             const std::string& program_id)
    : after_line_(delivery.last()) {
    if (after_line_) {
        // For example, a last line stamped at second 1'700'000'100 gives since 1'700'000'040.
        since_ = after_line_->time.seconds.time_since_epoch().count() - BACKTRACK_SECONDS;
        return;
    }
    // The delivery's overlap point wins, so the positions file is read only when the delivery has
    // none.
    resume_point_ = delivery.overlap_point() ? delivery.overlap_point() : load_resume_point(positions_dir, program_id);
    // With no point at all, since_ stays 0.
    if (resume_point_) since_ = position_seconds(*resume_point_) - BACKTRACK_SECONDS;
}

void StreamOpening::open(std::chrono::system_clock::time_point now) {
    if (after_line_) after_.emplace(*after_line_, now);
}

std::vector<StreamLine> StreamOpening::take(std::string payload) {
    auto line = places_.place(std::move(payload));
    if (!after_) return {std::move(line)};
    return after_->take(std::move(line));
}

std::vector<StreamLine> StreamOpening::quiet() {
    if (!after_) return {};
    return after_->quiet();
}

std::int64_t position_seconds(std::string_view position) {
    // from_chars takes a leading "-" but not "+".
    if (position.starts_with('+')) {
        position.remove_prefix(1);
        // Without this check, "+-5" would parse as -5 once the plus is dropped.
        if (position.starts_with('-')) return 0;
    }
    std::int64_t microseconds = 0;
    auto [end, error] = std::from_chars(position.data(), position.data() + position.size(), microseconds);
    if (error != std::errc() || end != position.data() + position.size() || position.empty()) return 0;
    // Integer division truncates toward zero, so "1700000000999999" gives 1700000000 and
    // "-1500000" gives -1.
    return microseconds / 1'000'000;
}

}  // namespace tolvik::parts::cc::program_logs
