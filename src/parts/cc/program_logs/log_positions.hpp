#pragma once
// Where each program's log stream resumes after a restart, and whether the log tails may
// move that point on. One small JSON file per program, read and written whole:
//   {"last_position":{"<program id>":{"timestamp":"<microseconds since the epoch>"}},"refresh_tailing":false}
//
// A save writes a temporary file beside the real one, flushed, and renames it into place,
// so no reader ever sees a file half written and a power cut leaves the old position or
// the new one. The callers' saves are written behind (see position_writer.hpp): a flush
// that takes seconds holds up no event loop and no lock. A caller that loads, changes and
// saves holds lock_log_positions() for the whole sequence so that no other sequence on the
// same file interleaves with it; the lock covers only work in memory and a small read.

#include "platform/json_record.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::parts::cc::program_logs {

struct LogPositionData {
    // Microseconds since the epoch (UTC) as a signed decimal integer.
    std::string timestamp;
};

struct LogPositions {
    std::map<std::string, LogPositionData> last_position;
    // Set while the program's channel does not answer: the tails then stop storing positions.
    bool refresh_tailing = false;

    // The newest record saved for the program: one still on its way to the disk, else the
    // file's. A program without either gets a fresh record, saved behind; a file that does
    // not read fails.
    static Result<LogPositions> load(const std::filesystem::path& dir, std::string_view program_id);
    // Writes the file now and waits for its flushes; a record of the file still on its way
    // to the disk is replaced by these. Not for an event loop.
    Result<void> save(const std::filesystem::path& dir, std::string_view program_id) const;
    // Makes these the program's newest record and returns at once; the writer writes them
    // behind and logs a failed write. Fails at once only for a program ID that is not one
    // path component.
    Result<void> save_behind(const std::filesystem::path& dir, std::string_view program_id) const;

    std::optional<std::string> get_timestamp(std::string_view program_id) const;
};

// The disk step of every save, and the position writer's: the directory made when absent,
// the file replaced and flushed. Leaves records saved behind as they are.
Result<void> write_log_positions(const std::filesystem::path& dir, std::string_view program_id,
                                 const LogPositions& positions);

// The process-wide lock of one program's file. Hold it across a load-change-save (with
// save_behind), never across a suspension of a coroutine or a flush. Loads on the same
// thread may nest inside.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_log_positions(const std::filesystem::path& dir,
                                                                       std::string_view program_id);

// Stores a log line's time, less a minute, as the program's resume point and clears
// refresh_tailing. Takes the program's lock; failures are logged at debug level.
void update_log_position(const std::filesystem::path& dir, std::string_view program_id, std::string_view line_time);

// What a log tail does once its channel got a batch: the batch's last line's time is
// stored as update_log_position() stores it, unless refresh_tailing is set (the channel
// missed a keep-alive), in which case the position stays where it is.
void advance_log_position(const std::filesystem::path& dir, std::string_view program_id, std::string_view line_time);

// Whether a line's time lies strictly after a stored resume point. A position that is
// not a plain decimal integer, or a line time that is not RFC 3339, gives false.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position);

}  // namespace tolvik::parts::cc::program_logs

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_logs::LogPositionData> {
    using T = tolvik::parts::cc::program_logs::LogPositionData;
    static constexpr std::string_view name = "LogPositionData";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("timestamp", &T::timestamp));
};

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_logs::LogPositions> {
    using T = tolvik::parts::cc::program_logs::LogPositions;
    static constexpr std::string_view name = "LogPositions";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("last_position", &T::last_position),
                                                   tolvik::json::required("refresh_tailing", &T::refresh_tailing));
};
