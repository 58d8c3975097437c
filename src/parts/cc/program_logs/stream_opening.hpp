#pragma once
// One opening of a program's log stream: where it starts, and which of its lines go out.
// A tail that has delivered a line goes on right after it, found by the log's order
// (after_delivered.hpp); one that has not goes by stamps, after the overlap point its tail
// started with or after the stored position. Either way the stream is asked for from a
// minute before that point, and every line comes with its place (stream_places.hpp), so
// that the batch that delivers it can tell a later tail where to go on.

#include "parts/cc/program_logs/after_delivered.hpp"
#include "parts/cc/program_logs/delivered_lines.hpp"
#include "parts/cc/program_logs/stream_places.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_logs {

class StreamOpening {
public:
    // Reads the stored position when the tail goes by it.
    StreamOpening(const Delivery& delivery, const std::filesystem::path& positions_dir, const std::string& program_id);

    // The line the opening goes on after, when the tail delivered one.
    const std::optional<LastDelivered>& after_line() const { return after_line_; }
    // The point lines must lie strictly after, when the opening goes by stamps.
    const std::optional<std::string>& resume_point() const { return resume_point_; }
    // The "since" of the logs request, in seconds.
    std::int64_t since() const { return since_; }

    // The stream is asked for now, by the clock the engine stamps with.
    void open(std::chrono::system_clock::time_point now);

    // The stream's next standard-output or standard-error payload; the lines that go out
    // now, in order.
    std::vector<StreamLine> take(std::string payload);
    // The stream brought nothing for a flush period; the lines that go out now, in order.
    std::vector<StreamLine> quiet();

private:
    std::optional<LastDelivered> after_line_;
    std::optional<std::string> resume_point_;
    std::int64_t since_ = 0;
    std::optional<AfterDelivered> after_;
    StreamPlaces places_;
};

// The seconds of a stored position (decimal microseconds since the epoch), cut toward
// zero; a position that is not a plain signed 64-bit integer counts as 0.
std::int64_t position_seconds(std::string_view position);

}  // namespace tolvik::parts::cc::program_logs
