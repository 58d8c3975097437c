/*
 * Keeps, per stamp, a count of lines, held in a vector sorted by stamp. `place` finds or inserts
 * the line's stamp by binary search and bumps its count. The table is trimmed only once it holds
 * more than twice the cap.
 */
#include "parts/cc/program_logs/stream_places.hpp"

#include <algorithm>

namespace tolvik::parts::cc::program_logs {

std::optional<rfc3339::Instant> stamp_of(std::string_view line) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto stamp = rfc3339::parse_instant(line.substr(0, blank));
    if (!stamp) return std::nullopt;
    return *stamp;
}

StreamLine StreamPlaces::place(std::string text) {
    auto stamp = stamp_of(text);
    // A line without a stamp gets place 0 and leaves the table untouched.
    if (!stamp) return {std::move(text), std::nullopt, 0};
    auto at = std::ranges::lower_bound(counts_, *stamp, {}, &AtStamp::stamp);
    if (at == counts_.end() || at->stamp != *stamp) at = counts_.insert(at, AtStamp{*stamp});
    auto lines = ++at->lines;
    // Forgotten in bulk, so that a stream of ever newer stamps moves the table once in a while.
    if (counts_.size() > 2 * MAX_STAMPS) forget_far_from(*stamp);
    return {std::move(text), stamp, lines};
}

void StreamPlaces::forget_far_from(const rfc3339::Instant& newest) {
    // The kept window runs from 60 s before to 60 s after the newest stamp, both ends included.
    auto from = std::ranges::lower_bound(counts_, rfc3339::Instant{newest.seconds - SPAN, newest.subsecond}, {},
                                         &AtStamp::stamp);
    auto to = std::ranges::upper_bound(from, counts_.end(),
                                       rfc3339::Instant{newest.seconds + SPAN, newest.subsecond}, {}, &AtStamp::stamp);
    // If 600 stamps fall inside the window, only the 256 latest up to `to` are kept.
    if (static_cast<std::size_t>(to - from) > MAX_STAMPS) from = to - MAX_STAMPS;
    // The tail is erased first, so `from`, which lies before it, stays valid for the second erase.
    counts_.erase(to, counts_.end());
    counts_.erase(counts_.begin(), from);
}

}  // namespace tolvik::parts::cc::program_logs
