/*
 * Tests for JoinHandle, which spawns a coroutine on an executor and lets callers await its end.
 * join yields a failure value that is empty after a normal end and that describe_task_failure
 * turns into text. is_finished reports whether the task has ended, without waiting. The cases
 * check four things: a failure is told apart from a normal end, a repeated join gives the same
 * outcome, a join that loses an awaitable-operator race leaves the task running, and an
 * operation_aborted error is described as a cancellation.
 */
#include "runtime/join_handle.hpp"
#include "runtime/sleep.hpp"
#include "runtime/watch.hpp"
#include "support/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
using tolvik::runtime::describe_task_failure;
using tolvik::runtime::JoinHandle;
using tolvik::runtime::sleep_for;
using tolvik::runtime::Watch;
using tolvik::test::run_async;

TEST(JoinHandle, TellsANormalEndFromAFailure) {
    auto outcome = run_async([]() -> net::awaitable<std::pair<std::string, std::string>> {
        auto executor = co_await net::this_coro::executor;
        // Both tasks are spawned before either is joined, so they sleep side by side.
        auto normal = JoinHandle::spawn(executor, []() -> net::awaitable<void> { co_await sleep_for(5ms); }());
        auto failing = JoinHandle::spawn(executor, []() -> net::awaitable<void> {
            co_await sleep_for(5ms);
            throw std::runtime_error("boom");
        }());
        // The 5 ms sleep has not run out yet, so the task cannot have ended at this point.
        EXPECT_FALSE(normal.is_finished());
        auto normal_end = co_await normal.join();
        auto failed_end = co_await failing.join();
        EXPECT_TRUE(normal.is_finished());
        EXPECT_TRUE(failing.is_finished());
        // Joining again after the end returns the same outcome at once.
        EXPECT_EQ(describe_task_failure(co_await failing.join()), describe_task_failure(failed_end));
        co_return std::pair{describe_task_failure(normal_end), describe_task_failure(failed_end)};
    }());
    EXPECT_EQ(outcome.first, "task ended normally");
    EXPECT_EQ(outcome.second, "task failed: boom");
}

TEST(JoinHandle, AbandonedJoinLeavesTheTaskRunning) {
    auto finished_later = run_async([]() -> net::awaitable<bool> {
        auto executor = co_await net::this_coro::executor;
        // The task ends only once released, so the abandoned join cannot have seen its end.
        auto release = Watch<bool>::create(false);
        auto task = JoinHandle::spawn(executor, [](Watch<bool>::Receiver released) -> net::awaitable<void> {
            while (!released.get()) co_await released.changed();
        }(release->subscribe()));
        // The 5 ms sleep wins the race (index 1) because the task waits on the watch. The ||
        // operator cancels the losing join, and the task itself must survive that.
        auto first = co_await (task.join() || sleep_for(5ms));
        EXPECT_EQ(first.index(), 1u);
        EXPECT_FALSE(task.is_finished());
        release->set(true);
        auto failure = co_await task.join();
        // The join after the release completes with an empty failure, meaning a normal end.
        co_return !failure && task.is_finished();
    }(), 2);
    EXPECT_TRUE(finished_later);
}

TEST(JoinHandle, CancelledTaskIsDescribedAsCancelled) {
    auto description = run_async([]() -> net::awaitable<std::string> {
        auto executor = co_await net::this_coro::executor;
        auto task = JoinHandle::spawn(executor, []() -> net::awaitable<void> {
            // The task throws a system_error carrying operation_aborted, which
            // describe_task_failure reports as a cancellation rather than as a failure.
            throw boost::system::system_error(net::error::operation_aborted);
            // The co_return is what makes this lambda a coroutine, since it has no co_await.
            co_return;
        }());
        co_return describe_task_failure(co_await task.join());
    }());
    EXPECT_EQ(description, "task was cancelled");
}
