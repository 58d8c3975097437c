#include "parts/cc/program_logs/supervisor.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task_strand.hpp"
#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace tlog = tolvik::log;
using tolvik::parts::cc::cc_global::ConnectionMode;
using tolvik::parts::cc::cc_handler::send_program_logs;
using tolvik::parts::cc::cc_handler::StopSignal;
using tolvik::parts::cc::cc_handler::SupervisorSettings;
using tolvik::runtime::make_shared_cell;
using tolvik::runtime::Shared;
using tolvik::runtime::sleep_for;

namespace {

const std::string SENT = "DEBUG: Sent shutdown signal to program logs task.";
const std::string STOPPED = "DEBUG: Program logs task stopped gracefully.";
const std::string SENT_REFRESH =
    "DEBUG: Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting "
    "of programs";
const std::string STOPPED_REFRESH = "DEBUG: Program logs task stopped gracefully and will be restarted.";

// Pipeline stand-ins that count how often they were started and how often they ended.
struct Pipelines {
    std::atomic<int> started = 0;
    std::atomic<int> ended = 0;

    // Runs until the stop signal says true, as the real pipeline does.
    net::awaitable<void> until_stopped(StopSignal::Receiver stop) {
        ++started;
        while (!stop.get()) co_await stop.changed();
        ++ended;
    }
};

// Waits until the counter reaches the value, or the time is up.
net::awaitable<bool> reaches(const std::atomic<int>& counter, int value, std::chrono::milliseconds timeout = 2s) {
    for (auto waited = 0ms; waited < timeout; waited += 1ms) {
        if (counter == value) co_return true;
        co_await sleep_for(1ms);
    }
    co_return counter == value;
}

int count(const tlog::Capture& capture, const std::string& line) {
    auto records = capture.records();
    return static_cast<int>(std::count(records.begin(), records.end(), line));
}

// Waits until the line has been logged `times` times, or the time is up.
net::awaitable<bool> logged(const tlog::Capture& capture, const std::string& line, int times = 1,
                            std::chrono::milliseconds timeout = 2s) {
    for (auto waited = 0ms; waited < timeout; waited += 1ms) {
        if (count(capture, line) >= times) co_return true;
        co_await sleep_for(1ms);
    }
    co_return count(capture, line) >= times;
}

net::awaitable<void> set_mode(const Shared<ConnectionMode>& cell, ConnectionMode mode) {
    auto guard = co_await cell->lock();
    *guard = mode;
}

net::awaitable<void> set_flag(const Shared<bool>& cell, bool value) {
    auto guard = co_await cell->lock();
    *guard = value;
}

net::awaitable<bool> read_flag(const Shared<bool>& cell) {
    auto guard = co_await cell->lock();
    co_return *guard;
}

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override { tlog::init(tlog::Level::Trace, {}); }

    // Runs the supervisor beside a scenario until the scenario is done.
    void run(std::function<net::awaitable<void>(Shared<ConnectionMode>, Shared<bool>)> scenario,
             tolvik::parts::cc::cc_handler::PipelineTask pipeline_task, SupervisorSettings settings = {}) {
        auto race = [&]() -> net::awaitable<void> {
            auto mode = make_shared_cell(ConnectionMode::Autonomous);
            auto flag = make_shared_cell(true);
            co_await (send_program_logs(mode, flag, pipeline_task, settings) || scenario(mode, flag));
        };
        // On a strand of its own, as the agent runs every task: the race's branches must not
        // run at once on the two threads.
        tolvik::test::run_async(
            [&]() -> net::awaitable<void> {
                auto strand = tolvik::runtime::task_strand(co_await net::this_coro::executor);
                co_await net::co_spawn(strand, race, net::use_awaitable);
            }(),
            2);
    }

    tlog::Capture capture;
    Pipelines pipelines;
};

}  // namespace

TEST_F(Supervisor, FollowsTheConnectionModeAndTheFlag) {
    run(
        [&](Shared<ConnectionMode> mode, Shared<bool> flag) -> net::awaitable<void> {
            // Autonomous: nothing starts.
            co_await sleep_for(20ms);
            EXPECT_EQ(pipelines.started, 0);

            // Online with a lowered flag and no pipeline: one starts without any stop line.
            co_await set_flag(flag, false);
            co_await set_mode(mode, ConnectionMode::Online);
            EXPECT_TRUE(co_await reaches(pipelines.started, 1));
            EXPECT_TRUE(co_await read_flag(flag));
            co_await sleep_for(30ms);
            EXPECT_EQ(pipelines.started, 1);
            EXPECT_TRUE(capture.records().empty()) << capture.records().front();

            // Lowered while running: the old task is stopped and awaited, a new one started.
            co_await set_flag(flag, false);
            EXPECT_TRUE(co_await reaches(pipelines.started, 2));
            EXPECT_EQ(pipelines.ended, 1);
            EXPECT_TRUE(co_await read_flag(flag));
            EXPECT_EQ(capture.records(), (std::vector{SENT_REFRESH, STOPPED_REFRESH}));

            // Autonomous: stopped with the plain lines, and a flag lowered meanwhile keeps its
            // value. The mode goes first: a tick between the two writes must not see a lowered
            // flag while still online, which would be a refresh.
            co_await set_mode(mode, ConnectionMode::Autonomous);
            co_await set_flag(flag, false);
            EXPECT_TRUE(co_await logged(capture, STOPPED)) << ::testing::PrintToString(capture.records());
            co_await sleep_for(20ms);
            EXPECT_FALSE(co_await read_flag(flag));
            EXPECT_EQ(pipelines.ended, 2);

            // Back online, a new one starts at the next tick.
            co_await set_mode(mode, ConnectionMode::Online);
            EXPECT_TRUE(co_await reaches(pipelines.started, 3));
            co_await set_mode(mode, ConnectionMode::Autonomous);
            EXPECT_TRUE(co_await reaches(pipelines.ended, 3));
            // The task ends before the supervisor has logged its end.
            EXPECT_TRUE(co_await logged(capture, STOPPED, 2));
            EXPECT_EQ(count(capture, SENT), 2);
            EXPECT_EQ(count(capture, STOPPED), 2);
        },
        [&](StopSignal::Receiver stop) { return pipelines.until_stopped(std::move(stop)); });
}

TEST_F(Supervisor, ReportsACrashedTaskAtItsNextStop) {
    // A long restart delay keeps the replacement of a dead task out of the way.
    run(
        [&](Shared<ConnectionMode> mode, Shared<bool>) -> net::awaitable<void> {
            co_await set_mode(mode, ConnectionMode::Online);
            EXPECT_TRUE(co_await reaches(pipelines.ended, 1));
            co_await sleep_for(20ms);
            EXPECT_TRUE(capture.records().empty());
            co_await set_mode(mode, ConnectionMode::Autonomous);
            EXPECT_TRUE(co_await logged(capture, "ERROR: Program logs task failed to finish gracefully: task failed: boom"));
            // Its stop channel had no receiver left, so no signal line.
            EXPECT_EQ(count(capture, SENT), 0);
            EXPECT_EQ(pipelines.started, 1);
        },
        [&](StopSignal::Receiver) -> net::awaitable<void> {
            ++pipelines.started;
            ++pipelines.ended;
            throw std::runtime_error("boom");
            co_return;
        },
        {.restart_delay = 1h});
}

TEST_F(Supervisor, ReplacesATaskThatEndedByItselfAfterTheRestartDelay) {
    run(
        [&](Shared<ConnectionMode> mode, Shared<bool>) -> net::awaitable<void> {
            co_await set_mode(mode, ConnectionMode::Online);
            EXPECT_TRUE(co_await reaches(pipelines.started, 1));
            co_await sleep_for(50ms);
            EXPECT_EQ(pipelines.started, 1);
            EXPECT_TRUE(co_await reaches(pipelines.started, 2));
            EXPECT_EQ(count(capture, "INFO: Program logs task ended by itself; starting a new one."), 1);
            EXPECT_EQ(count(capture, SENT), 0);
            EXPECT_EQ(count(capture, STOPPED), 0);
            co_await set_mode(mode, ConnectionMode::Autonomous);
            co_await sleep_for(20ms);
        },
        // Gives up at once, as the pipeline does when the cloud's program list is not to be had.
        [&](StopSignal::Receiver) -> net::awaitable<void> {
            ++pipelines.started;
            co_return;
        },
        {.restart_delay = 300ms});
}

// Between changes the supervisor does not wake at all: a tick every few milliseconds that finds
// the cells as they were is no work. A change is still acted on at once.
TEST_F(Supervisor, SleepsUntilAChangeAndThenActsOnItAtOnce) {
    struct Case {
        const char* name;
        ConnectionMode mode;
        bool pipeline_ends_by_itself;
        int started_after_change;
    };
    for (const Case& c : {Case{"autonomous, no pipeline", ConnectionMode::Autonomous, false, 1},
                          Case{"online, pipeline running", ConnectionMode::Online, false, 2},
                          Case{"online, pipeline ended, replacement not due", ConnectionMode::Online, true, 2}}) {
        SCOPED_TRACE(c.name);
        Pipelines counts;
        tolvik::parts::cc::cc_handler::PipelineTask pipeline_task = [&](StopSignal::Receiver stop) {
            if (c.pipeline_ends_by_itself) {
                ++counts.started;
                return []() -> net::awaitable<void> { co_return; }();
            }
            return counts.until_stopped(std::move(stop));
        };
        net::io_context io(1);
        auto work = net::make_work_guard(io);
        auto mode = make_shared_cell(c.mode);
        auto flag = make_shared_cell(true);
        net::co_spawn(io, send_program_logs(mode, flag, pipeline_task, {.restart_delay = 1h}), net::detached);
        io.run_for(300ms);
        EXPECT_EQ(counts.started, c.mode == ConnectionMode::Online ? 1 : 0);

        // Every handler run is a wake of the thread; 5 ms ticks would be a hundred.
        EXPECT_LT(io.run_for(500ms), 10u);

        auto change = [&]() -> net::awaitable<void> {
            if (c.mode == ConnectionMode::Autonomous) {
                co_await set_mode(mode, ConnectionMode::Online);
            } else {
                co_await set_flag(flag, false);
            }
        };
        net::co_spawn(io, change(), net::detached);
        io.run_for(300ms);
        EXPECT_EQ(counts.started, c.started_after_change);
        io.stop();
    }
}
