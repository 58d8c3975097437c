#include "parts/cc/program_logs/supervisor.hpp"

#include "platform/log.hpp"
#include "runtime/interval.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tolvik::parts::cc::cc_handler {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::cc_handler";

struct Pipeline {
    runtime::JoinHandle task;
    std::shared_ptr<StopSignal> stop;
    // When a tick first found the task ended although nobody had stopped it.
    std::optional<Clock::time_point> found_ended;
};

enum class StopReason {
    Autonomous,     // the device went offline
    Refresh,        // the containers or channels changed
    EndedByItself,  // the task is gone already; only its outcome is left to report
};

// Every receiver holds a reference to the watch, so anything beyond ours is a receiver.
bool has_receivers(const std::shared_ptr<StopSignal>& stop) { return stop.use_count() > 1; }

Pipeline take(std::optional<Pipeline>& current) {
    Pipeline pipeline = std::move(*current);
    current.reset();
    return pipeline;
}

// How long a task that ended by itself has left before it is replaced (zero when it is due).
Clock::duration until_replacement(const Pipeline& pipeline, Clock::duration restart_delay) {
    if (!pipeline.found_ended) return Clock::duration::zero();
    return std::max(Clock::duration::zero(), *pipeline.found_ended + restart_delay - Clock::now());
}

bool due_for_replacement(Pipeline& pipeline, Clock::duration restart_delay) {
    if (!pipeline.task.is_finished()) return false;
    auto now = Clock::now();
    if (!pipeline.found_ended) pipeline.found_ended = now;
    return now - *pipeline.found_ended >= restart_delay;
}

// Signals the task, waits for its end and reports how it ended; the sending side goes
// with `pipeline` once the task is over.
net::awaitable<void> stop_pipeline(Pipeline pipeline, StopReason reason) {
    bool delivered = has_receivers(pipeline.stop);
    pipeline.stop->set(true);
    if (delivered) {
        switch (reason) {
        case StopReason::Autonomous:
            log::debug(LOG_TARGET, "Sent shutdown signal to program logs task.");
            break;
        case StopReason::Refresh:
            log::debug(LOG_TARGET,
                       "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or "
                       "starting of programs");
            break;
        case StopReason::EndedByItself:
            // Tails of a task that crashed after starting them: they end on this signal.
            break;
        }
    }
    auto failure = co_await pipeline.task.join();
    if (failure) {
        log::error(LOG_TARGET, "Program logs task failed to finish gracefully: {}",
                   log::escaped(runtime::describe_task_failure(failure)));
        co_return;
    }
    switch (reason) {
    case StopReason::Autonomous:
        log::debug(LOG_TARGET, "Program logs task stopped gracefully.");
        break;
    case StopReason::Refresh:
        log::debug(LOG_TARGET, "Program logs task stopped gracefully and will be restarted.");
        break;
    case StopReason::EndedByItself:
        break;
    }
}

net::awaitable<Pipeline> start_pipeline(const runtime::Shared<bool>& program_logs_current,
                                        const PipelineTask& pipeline_task) {
    auto stop = StopSignal::create(false);
    {
        auto current = co_await program_logs_current->lock();
        *current = true;
    }
    auto executor = co_await net::this_coro::executor;
    auto task = runtime::JoinHandle::spawn(executor, pipeline_task(stop->subscribe()));
    co_return Pipeline{std::move(task), std::move(stop), std::nullopt};
}

// What the last full tick read of each cell, as the cell's release count while it was held.
// When the count has moved by exactly that tick's own release, nobody has held the cell
// since, so its value is unchanged and a tick that would only read it has nothing to do.
template <class T>
class SeenCell {
public:
    void note(const runtime::Shared<T>& cell) { releases_ = cell->releases(); }
    void forget() { releases_.reset(); }
    bool unchanged(const runtime::Shared<T>& cell) const { return releases_ && cell->releases() == *releases_ + 1; }
    // Completes once someone else has held the cell; only while it is unchanged.
    net::awaitable<void> changed(const runtime::Shared<T>& cell) const { return cell->released_since(*releases_ + 1); }

private:
    std::optional<std::uint64_t> releases_;
};

}  // namespace

net::awaitable<void> send_program_logs(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                       runtime::Shared<bool> program_logs_current, PipelineTask pipeline_task,
                                       SupervisorSettings settings) {
    runtime::Interval interval(co_await net::this_coro::executor, settings.tick_period);
    std::optional<Pipeline> current;
    SeenCell<cc_global::ConnectionMode> seen_mode;
    SeenCell<bool> seen_flag;  // only while the mode last read was online
    for (;;) {
        co_await interval.tick();
        // A tick that would only read the cells and find them as they were has nothing to do:
        // neither cell has been held by anyone else since it was read, and the pipeline held
        // while online still runs (or is not yet due for replacement; autonomous, none is held).
        // Then the task sleeps until one of these changes, and ticks again at once.
        if (seen_mode.unchanged(connection_mode)) {
            if (!current) {
                co_await seen_mode.changed(connection_mode);
                interval.restart();
                continue;
            }
            if (seen_flag.unchanged(program_logs_current)) {
                auto mode_or_flag = seen_mode.changed(connection_mode) || seen_flag.changed(program_logs_current);
                if (!current->task.is_finished()) {
                    co_await (std::move(mode_or_flag) || current->task.join());
                    interval.restart();
                    continue;
                }
                auto left = until_replacement(*current, settings.restart_delay);
                if (left > Clock::duration::zero()) {
                    co_await (std::move(mode_or_flag) || runtime::sleep_for(left));
                    interval.restart();
                    continue;
                }
            }
        }

        cc_global::ConnectionMode mode;
        {
            auto guard = co_await connection_mode->lock();
            mode = *guard;
            seen_mode.note(connection_mode);
        }
        if (mode == cc_global::ConnectionMode::Autonomous) {
            seen_flag.forget();
            if (current) {
                auto old = take(current);
                co_await stop_pipeline(std::move(old), StopReason::Autonomous);
            }
            continue;
        }

        bool up_to_date;
        {
            auto guard = co_await program_logs_current->lock();
            up_to_date = *guard;
            seen_flag.note(program_logs_current);
        }
        if (current) {
            StopReason reason;
            if (!up_to_date) {
                reason = StopReason::Refresh;
            } else if (due_for_replacement(*current, settings.restart_delay)) {
                log::info(LOG_TARGET, "Program logs task ended by itself; starting a new one.");
                reason = StopReason::EndedByItself;
            } else {
                continue;
            }
            auto old = take(current);
            co_await stop_pipeline(std::move(old), reason);
        }
        current = co_await start_pipeline(program_logs_current, pipeline_task);
    }
}

net::awaitable<void> send_program_logs(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                       program_logs::ChannelManagerHandle channel_manager,
                                       runtime::Shared<bool> program_logs_current,
                                       program_logs::PipelineSettings pipeline_settings, SupervisorSettings settings) {
    PipelineTask pipeline_task = [channel_manager, pipeline_settings](StopSignal::Receiver stop) {
        return program_logs::program_logs_task(std::move(stop), channel_manager, pipeline_settings);
    };
    co_await send_program_logs(std::move(connection_mode), std::move(program_logs_current), std::move(pipeline_task),
                               settings);
}

}  // namespace tolvik::parts::cc::cc_handler
