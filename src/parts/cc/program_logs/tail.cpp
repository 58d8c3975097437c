#include "parts/cc/program_logs/tail.hpp"

#include "parts/cc/program_logs/delivered_lines.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/docker_client.hpp"
#include "platform/docker_log_stream.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"
#include "runtime/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>


namespace tolvik::parts::cc::program_logs {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using platform::DockerClient;
using platform::DockerRequest;
using platform::LogFrameStream;
using platform::LogSource;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::program_logs";

bool is_running(const nlohmann::json& inspected) {
    auto state = inspected.find("State");
    if (state == inspected.end() || !state->is_object()) return false;
    auto running = state->find("Running");
    return running != state->end() && running->is_boolean() && running->get<bool>();
}

// A container with a terminal sends its console raw, without stream frames.
platform::LogFraming framing_of(const nlohmann::json& inspected) {
    auto config = inspected.find("Config");
    if (config != inspected.end() && config->is_object()) {
        auto tty = config->find("Tty");
        if (tty != config->end() && tty->is_boolean() && tty->get<bool>()) return platform::LogFraming::Raw;
    }
    return platform::LogFraming::Multiplexed;
}

DockerRequest inspect_request(const std::string& program_id) {
    DockerRequest request;
    request.path = {"containers", program_id, "json"};
    return request;
}

DockerRequest logs_request(const std::string& program_id, std::int64_t since) {
    DockerRequest request;
    request.path = {"containers", program_id, "logs"};
    request.query = {{"follow", "true"},       {"stdout", "true"}, {"stderr", "true"},
                     {"since", std::to_string(since)}, {"until", "0"},    {"timestamps", "true"},
                     {"tail", ""}};
    return request;
}

// The stored position moves only past batches the channel got. Once a batch did not go out
// (no channel, a failed send) the position stays put for the rest of this tail, so that the
// tail started when the channel is back resends from there.
net::awaitable<void> hand_on(const std::string& program_id, LogBatch& batch,
                             const ChannelManagerHandle& channel_manager, Delivery& delivery) {
    co_await send_batch_logs(program_id, batch.frames, channel_manager, [&](const std::optional<ChannelEntry>& channel) {
        delivery.sent(batch.frames, batch.last_at_stamp, channel);
    });
    batch.frames.clear();
    batch.last_flush = Clock::now();
}

void throw_if_cancelled(net::cancellation_state state) {
    if (state.cancelled() != net::cancellation_type::none) {
        throw boost::system::system_error(net::error::operation_aborted);
    }
}

using StreamItem = Result<std::optional<platform::LogFrame>, platform::DockerError>;

// The one read of the stream under way, shared by the reader and the tail's loop (both run
// on the tail's executor, one at a time). The reader leaves what it read in `slot` and
// wakes the loop; the loop's timer never cancels a read, so a frame that was read is
// always processed.
struct PendingRead {
    std::optional<StreamItem> slot;
    net::steady_timer wake;   // the loop's timer; cancelled when the slot fills
    net::steady_timer taken;  // the reader waits here while the slot is full
};

net::awaitable<void> read_frames(LogFrameStream& frames, PendingRead& pending) {
    for (;;) {
        auto item = co_await frames.next();
        bool last = !item || !*item;
        pending.slot = std::move(item);
        pending.wake.cancel();
        if (last) co_return;
        // One frame at a time: while the loop hands a batch on, the engine holds the rest.
        while (pending.slot) {
            pending.taken.expires_at(net::steady_timer::time_point::max());
            (void)co_await pending.taken.async_wait(net::as_tuple(net::use_awaitable));
            throw_if_cancelled(co_await net::this_coro::cancellation_state);
        }
    }
}

enum class StreamEnd { Broken, Ended };

// Handles one opening of the stream until it breaks or the engine ends it; what is pending
// when the engine ended it goes out at the next timer.
net::awaitable<StreamEnd> handle_frames(const std::string& program_id, LogFrameStream& frames,
                                        PendingRead& pending, StreamOpening& opening,
                                        const ChannelManagerHandle& channel_manager, const TailSettings& settings,
                                        Delivery& delivery) {
    LogBatch batch;
    auto take = [&](const std::vector<StreamLine>& lines) -> net::awaitable<void> {
        for (const auto& line : lines) {
            if (batch_line(line, opening.resume_point(), batch, settings)) {
                co_await hand_on(program_id, batch, channel_manager, delivery);
            }
        }
    };
    auto handle = [&](const platform::LogFrame& frame) -> net::awaitable<void> {
        if (frame.source != LogSource::Stdout && frame.source != LogSource::Stderr) co_return;
        co_await take(opening.take(frame.payload));
    };
    for (;;) {
        auto timer_due = Clock::now() + settings.flush_period;
        if (!pending.slot) {
            pending.wake.expires_at(timer_due);
            (void)co_await pending.wake.async_wait(net::as_tuple(net::use_awaitable));
            throw_if_cancelled(co_await net::this_coro::cancellation_state);
        }
        if (pending.slot) {
            auto item = std::move(*pending.slot);
            pending.slot.reset();
            if (!item) {
                log::debug(LOG_TARGET, "Error fetching logs: {}", log::escaped(item.error().text()));
                co_return StreamEnd::Broken;
            }
            if (!*item) {
                co_await runtime::sleep_for(timer_due - Clock::now());
                if (!batch.frames.empty()) co_await hand_on(program_id, batch, channel_manager, delivery);
                co_return StreamEnd::Ended;
            }
            co_await handle(**item);
            // The frames that came with the same read are here already: they need neither
            // the reader nor a timer. The reader waits meanwhile, so the stream is ours.
            for (;;) {
                auto frame = frames.buffered();
                if (!frame) break;
                co_await handle(*frame);
            }
            pending.taken.cancel();
            continue;
        }
        // Lines held while looking for the last delivered one go out once the stream is quiet.
        co_await take(opening.quiet());
        if (!batch.frames.empty()) co_await hand_on(program_id, batch, channel_manager, delivery);
    }
}

net::awaitable<StreamEnd> follow_stream(const std::string& program_id, LogFrameStream& frames,
                                        StreamOpening& opening, const ChannelManagerHandle& channel_manager,
                                        const TailSettings& settings, Delivery& delivery) {
    auto executor = co_await net::this_coro::executor;
    PendingRead pending{std::nullopt, net::steady_timer(executor), net::steady_timer(executor)};
    co_return co_await (read_frames(frames, pending) &&
                        handle_frames(program_id, frames, pending, opening, channel_manager, settings, delivery));
}

// After the engine ended the stream: the container stopped, and its restart policy may
// start it again. Returns once it runs.
net::awaitable<void> wait_until_running(DockerClient& client, const std::string& program_id,
                                        const TailSettings& settings) {
    for (;;) {
        co_await runtime::sleep_for(settings.restart_watch_pause);
        auto inspected = co_await client.send_json(inspect_request(program_id));
        if (inspected && is_running(*inspected)) co_return;
    }
}

}  // namespace

bool process_logs(std::string_view payload, const std::optional<std::string>& resume_point, LogBatch& batch,
                  const TailSettings& settings) {
    auto line = utf8::to_text_lossy(payload);
    auto blank = line.find(' ');
    if (blank == std::string::npos) return false;
    auto line_time = line.substr(0, blank);
    if (resume_point && !is_log_after_last_timestamp(line_time, *resume_point)) return false;

    log::debug(LOG_TARGET, "Sent for batching: {}", log::escaped(line));
    auto frame = make_log_frame(line.substr(blank + 1), line_time);
    if (!frame) return false;
    batch.frames.push_back(std::move(*frame));
    return batch.frames.size() >= BATCH_SIZE || Clock::now() - batch.last_flush >= settings.flush_period;
}

bool batch_line(const StreamLine& line, const std::optional<std::string>& resume_point, LogBatch& batch,
                const TailSettings& settings) {
    auto taken = batch.frames.size();
    bool due = process_logs(line.text, resume_point, batch, settings);
    if (batch.frames.size() > taken) batch.last_at_stamp = line.at_stamp;
    return due;
}

// GCC 12 false positive: Asio's awaitable frame new (aligned_alloc, inlined) and its delete (std::free) do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<void> tail_logs(std::string program_id, ChannelManagerHandle channel_manager, TailSettings settings) {
    // The tail of a stopped pipeline is gone before this one reads where to go on.
    auto delivery = co_await Delivery::claim(settings.log_positions_dir, program_id);
    DockerClient client(platform::docker_socket_path(settings.docker_host.c_str()));

    auto inspected = co_await client.send_json(inspect_request(program_id));
    if (!inspected || !is_running(*inspected)) co_return;
    auto framing = framing_of(*inspected);

    // A program this process has delivered for goes on right after its last delivered line
    // while the connection that got it is still the program's channel; otherwise from a
    // minute before it, as from a stored position. Only the first tail since the agent
    // started reads the file.
    if (delivery.remembered()) delivery.start_on(co_await program_channel(program_id, channel_manager));
    // Whether to pause before the stream is opened; a tail that goes on after the last
    // delivered line has nothing to wait for: the tail that delivered it is gone.
    bool settle = !delivery.last();
    for (;;) {
        StreamOpening opening(delivery, settings.log_positions_dir, program_id);
        if (const auto& last = opening.after_line()) {
            // Right after the last line delivered, found in the log from a minute before it:
            // a line written after it may carry an earlier stamp.
            log::debug(LOG_TARGET, "Following logs for program_id: {} again after the line of {}",
                       log::escaped(program_id), log::escaped(last->line_time));
        } else if (const auto& resume_point = opening.resume_point()) {
            log::debug(LOG_TARGET, "Backtracking logs for program_id: {} with the position timestamp: {}",
                       log::escaped(program_id), position_seconds(*resume_point));
        }
        bool goes_on_from_a_point = opening.after_line() || opening.resume_point();
        if (settle && goes_on_from_a_point) co_await runtime::sleep_for(settings.backtrack_wait);
        settle = true;

        opening.open(std::chrono::system_clock::now());
        auto stream = co_await client.open_stream(logs_request(program_id, opening.since()));
        if (!stream) {
            log::debug(LOG_TARGET, "Error fetching logs: {}", log::escaped(stream.error().text()));
            // Without a resume point there is no backtracking pause: keep a failing engine
            // from being asked again and again without a break.
            if (!goes_on_from_a_point) co_await runtime::sleep_for(settings.flush_period);
            continue;
        }
        LogFrameStream frames(std::move(*stream), framing);
        auto end = co_await follow_stream(program_id, frames, opening, channel_manager, settings, delivery);
        if (end == StreamEnd::Ended) {
            co_await wait_until_running(client, program_id, settings);
            // The container's next run is followed at once: its lines are new, nothing settles.
            settle = false;
        }
    }
}
#pragma GCC diagnostic pop

net::awaitable<void> program_tail_task(std::string program_id, ChannelManagerHandle channel_manager,
                                       runtime::Watch<bool>::Receiver stop, TailSettings settings) {
    auto finished = co_await (tail_logs(program_id, channel_manager, std::move(settings)) || stop.changed());
    if (finished.index() == 1 && stop.get()) log::debug(LOG_TARGET, "Cancellation signal received for program logs.");
}

}  // namespace tolvik::parts::cc::program_logs
