#pragma once
// One program's log tail: follows its container's log from the stored resume point,
// drops what was sent before, and hands the rest to the program's channel in batches.
// When it follows the container again, and when a later tail of this process takes over,
// it goes on after the last line delivered (delivered_lines.hpp).

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "parts/cc/program_logs/stream_opening.hpp"
#include "parts/constants.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik::parts::cc::program_logs {

// The tails always talk to the engine here, whatever DOCKER_HOST says.
inline constexpr std::string_view TAIL_DOCKER_HOST = "unix:///var/run/docker.sock";

// A batch is handed on once it holds this many frames.
inline constexpr std::size_t BATCH_SIZE = 100;

struct TailSettings {
    std::string docker_host{TAIL_DOCKER_HOST};
    std::filesystem::path log_positions_dir{constants::LOG_POSITIONS_DIR};
    // A batch is handed on at the latest this long after the previous hand-over.
    std::chrono::steady_clock::duration flush_period = std::chrono::seconds(1);
    // The pause before a stream that resumes from a stored position is opened.
    std::chrono::steady_clock::duration backtrack_wait = std::chrono::seconds(6);
    // After the engine ended the stream, the container is inspected this often until its
    // restart policy runs it again; its next run is then followed from the last line this
    // tail delivered (or from the stored position, when it delivered none).
    std::chrono::steady_clock::duration restart_watch_pause = std::chrono::seconds(1);
};

// The frames of one opening of the log stream that have not been handed on yet.
struct LogBatch {
    std::vector<channel_manager::manager::LogFrame> frames;
    std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
    // The place of the last frame's line in the stream (stream_places.hpp).
    std::size_t last_at_stamp = 0;
};

// Takes one standard-output or standard-error payload ("{time} {text}") into the batch
// unless it was sent before. True when the batch is due to be handed on. The stored
// position moves once per delivered batch, not here.
bool process_logs(std::string_view payload, const std::optional<std::string>& resume_point, LogBatch& batch,
                  const TailSettings& settings);

// process_logs() for a line of the stream; the batch keeps the place of the line it takes.
bool batch_line(const StreamLine& line, const std::optional<std::string>& resume_point, LogBatch& batch,
                const TailSettings& settings);

// Runs until cancelled; ends early when the container is missing or not running. When the
// engine ends the stream the tail waits for the container to run again and goes on.
boost::asio::awaitable<void> tail_logs(std::string program_id, ChannelManagerHandle channel_manager,
                                       TailSettings settings = {});

// The tail as its own task: it ends with tail_logs or at the stop signal, whichever
// comes first.
boost::asio::awaitable<void> program_tail_task(std::string program_id, ChannelManagerHandle channel_manager,
                                               runtime::Watch<bool>::Receiver stop, TailSettings settings = {});

}  // namespace tolvik::parts::cc::program_logs
