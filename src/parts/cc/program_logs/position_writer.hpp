#pragma once
// Position saves written behind. A caller records a program's new positions and goes on;
// the record reaches the disk, with its flushes, on the threads that may block, away from
// the event loops and from every lock they wait for. A file has at most one write under way
// and one newest record waiting: a record saved meanwhile replaces the waiting one, so a
// disk that takes seconds per flush costs writes, never a queue.
//
// Until its write is over, a record is the file's content as far as loads go: loads take
// it from here (see LogPositions::load), so every load-change-save sees the newest state.

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/per_position_file.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvik::parts::cc::program_logs {

class PositionWriter {
public:
    // How one record reaches the disk.
    using Write = std::function<Result<void>(const std::filesystem::path& dir, const std::string& program_id,
                                             const LogPositions& positions)>;
    // Hands a job to a thread that may block on the disk.
    using Run = std::function<void(std::function<void()> job)>;

    PositionWriter(Write write, Run run);

    // Makes `positions` the program's newest record and has it written behind. A failed
    // write is logged at debug level; nothing is retried.
    void save(const std::filesystem::path& dir, std::string_view program_id, LogPositions positions);

    // When a record of the program's file is still on its way to the disk, `positions`
    // become it (a save written now by someone else); otherwise nothing changes.
    void replace_pending(const std::filesystem::path& dir, std::string_view program_id, const LogPositions& positions);

    // The program's newest record not yet on the disk (waiting, or being written).
    std::optional<LogPositions> pending(const std::filesystem::path& dir, std::string_view program_id) const;

    // Blocks until every record saved so far has been written (or its write failed). For
    // threads that may block, never for an event loop.
    void wait_until_written() const;

private:
    struct File {
        std::filesystem::path dir;
        std::string program_id;
        LogPositions newest;
        std::uint64_t version = 0;  // of `newest`: a save during its write makes it newer
        bool waiting = false;       // in `due_`
        bool writing = false;
    };

    void write_due();

    const Write write_;
    const Run run_;
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::unordered_map<std::string, File> files_;
    // Files whose newest record waits for a write, in the order they came due.
    std::deque<std::string> due_;
    // The one job that writes, file after file: the pool also runs the login's commands,
    // and slow flushes must never take all of its threads.
    bool running_ = false;
};

// The agent's writer: the records go out through write_log_positions on the blocking pool.
PositionWriter& position_writer();

}  // namespace tolvik::parts::cc::program_logs
