#pragma once
// Where a tail that follows a container's log again goes on: right after the last line it,
// or an earlier tail of this process, delivered, found by the order in which the log holds
// its lines. Their stamps cannot tell: the engine stamps standard output and standard error
// apart, so a line can carry a stamp a little before the line ahead of it, and a clock
// stepped back (NTP on a board without a real-time clock) stamps every new line before the
// old ones. The stream is asked for from a minute before that line; what it brings up to
// that line, and the line itself, went out before.
//
// A line stamped after the last delivered one that comes before it is found is held: if the
// line turns up, the held ones were written ahead of it and went out with it. The tail
// gives up holding, as the line may not be in the stream (the container was replaced, its
// log rotated), once
//   - a line comes stamped after both that line and the moment the stream was asked for:
//     it was written since, and the engine sends a log in its order, so everything older,
//     that line among it, has come;
//   - the stream goes quiet with lines held: the engine has sent what it had, or a slow
//     card holds the rest back;
//   - more is held than a tail keeps.
// From then on the held lines and every later one stamped after that line go out, and the
// ones stamped before it wait until as many lines at its very time have passed as came up
// to it before: if the line is there after all, those came ahead of it and went out with
// it, and what follows it goes out whatever its stamp. Giving up while the line is there
// costs a resend (the lines held, and those after them stamped after the line, went out
// before), never a line; a log without it (the container was replaced) goes by the stamps
// alone, as from a stored position.

#include "parts/cc/program_logs/delivered_lines.hpp"
#include "parts/cc/program_logs/stream_places.hpp"
#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_logs {

class AfterDelivered {
public:
    // `opened`: when the stream was asked for, by the clock the engine stamps with.
    AfterDelivered(const LastDelivered& last, std::chrono::system_clock::time_point opened);

    // The stream's next line; the lines that go out now, in order.
    std::vector<StreamLine> take(StreamLine line);
    // The stream brought nothing for a while; the lines that go out now, in order.
    std::vector<StreamLine> quiet();

private:
    enum class State { Searching, Found, ByStamp };

    std::vector<StreamLine> give_up_searching();
    // Counts a line at the last line's very time; true when it was the last of those that
    // came up to it.
    bool passed_the_line();

    rfc3339::Instant time_;
    rfc3339::Instant opened_;
    // Lines at the last line's very time still to come up to it, the line included.
    std::size_t at_time_left_;
    State state_ = State::Searching;
    std::vector<StreamLine> held_;
    std::size_t held_bytes_ = 0;
};

}  // namespace tolvik::parts::cc::program_logs
