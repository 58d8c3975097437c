#pragma once
// A line's place in its program's log among the lines that carry its stamp. The engine
// stamps the pieces of a line longer than its chunks alike, and two lines on a board with a
// coarse clock; it stamps standard output and standard error apart, so a line can carry a
// stamp that an earlier line had. A stamp alone does not name a line; its place among the
// lines of that stamp does.
//
// Places are counted in the stream itself, line by line, whatever went out of it: the
// engine sends a log in its order, and a stream is asked for from at least a minute before
// the line a tail goes on after, so every line of that stamp comes in it and the count at a
// line is its place in the log. Lines sent again never count twice: a place belongs to
// the line, not to its deliveries.

#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_logs {

// One standard-output or standard-error line of the stream, "{time} {text}".
struct StreamLine {
    std::string text;
    // Nothing when the line has no RFC 3339 time before its first blank.
    std::optional<rfc3339::Instant> stamp;
    // How many lines of the stream up to this one, itself included, carry its stamp.
    std::size_t at_stamp = 0;
};

// Gives each line of one opening of the stream its place.
//
// A program may print thousands of lines a second, so only the stamps near the newest
// line's are kept, and only so many of them. A stamp forgotten costs a resend and never a
// line: its count starts again short, and a tail that goes on after the line passes over
// fewer lines at that stamp, stops at an earlier one and sends again what came after it.
class StreamPlaces {
public:
    // Stamps further than this from the newest line's, on either side, may be forgotten:
    // stamps run out of order by far less, and after a clock stepped back further the old
    // ones would only take the new ones' room.
    static constexpr std::chrono::seconds SPAN{60};
    // Beyond this many stamps the oldest may be forgotten: lines come out of their stamps'
    // order by a few milliseconds, and this many distinct stamps span far more even for a
    // program printing a thousand lines a second. A busy stream's table stays within about
    // 24 KiB.
    static constexpr std::size_t MAX_STAMPS = 256;

    // The stream's next line, with its place.
    StreamLine place(std::string text);

private:
    struct AtStamp {
        rfc3339::Instant stamp;
        std::size_t lines = 0;
    };
    // Forgets what lies too far from `newest`, and the oldest stamps beyond the cap.
    void forget_far_from(const rfc3339::Instant& newest);

    // In the order of their stamps.
    std::vector<AtStamp> counts_;
};

// The time before a line's first blank, when it reads as RFC 3339.
std::optional<rfc3339::Instant> stamp_of(std::string_view line);

}  // namespace tolvik::parts::cc::program_logs
