#include "runtime/fair_mutex.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "support/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
using tolvik::runtime::FairMutex;
using tolvik::runtime::sleep_for;
using tolvik::test::run_async;

namespace {

// Each waiter queues up behind the holder in the order it was spawned.
net::awaitable<std::vector<int>> acquire_in_line(int waiters, int cancelled_waiter) {
    auto executor = co_await net::this_coro::executor;
    auto mutex = std::make_shared<FairMutex<std::vector<int>>>();
    auto done = std::make_shared<FairMutex<int>>(0);
    {
        auto holder = co_await mutex->lock();
        for (int i = 0; i < waiters; ++i) {
            tolvik::runtime::spawn(executor, [](auto mutex, int i, bool cancel) -> net::awaitable<void> {
                if (cancel) {
                    // Gives up while still in line: it must not hold up those behind it.
                    auto outcome = co_await (mutex->lock() || sleep_for(20ms));
                    EXPECT_EQ(outcome.index(), 1u);
                    co_return;
                }
                auto guard = co_await mutex->lock();
                guard->push_back(i);
            }(mutex, i, i == cancelled_waiter));
            co_await sleep_for(1ms);
        }
        co_await sleep_for(50ms);
    }
    co_await sleep_for(50ms);
    auto order = co_await mutex->lock();
    co_return *order;
}

}  // namespace

TEST(FairMutex, HandsTheLockOutInArrivalOrder) {
    EXPECT_EQ(run_async(acquire_in_line(6, -1)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(FairMutex, CancelledWaiterLeavesTheLineWithoutBlockingIt) {
    EXPECT_EQ(run_async(acquire_in_line(5, 2)), (std::vector<int>{0, 1, 3, 4}));
}

TEST(FairMutex, ExcludesAcrossThreads) {
    auto count = run_async(
        []() -> net::awaitable<long> {
            auto executor = co_await net::this_coro::executor;
            auto counter = std::make_shared<FairMutex<long>>(0);
            auto finished = std::make_shared<FairMutex<int>>(0);
            constexpr int tasks = 32, rounds = 500;
            for (int t = 0; t < tasks; ++t) {
                tolvik::runtime::spawn(executor, [](auto counter, auto finished) -> net::awaitable<void> {
                    for (int r = 0; r < rounds; ++r) {
                        auto guard = co_await counter->lock();
                        long seen = *guard;
                        std::this_thread::yield();  // widen the window a lost update would need
                        *guard = seen + 1;
                    }
                    ++*co_await finished->lock();
                }(counter, finished));
            }
            while (*co_await finished->lock() < tasks) co_await sleep_for(1ms);
            co_return *co_await counter->lock();
        }(),
        8);
    EXPECT_EQ(count, 32 * 500);
}

TEST(FairMutex, AWaiterStillInLineWhenItsRuntimeEndsIsFreedWithTheMutex) {
    std::weak_ptr<FairMutex<int>> left;
    {
        net::io_context io;
        auto mutex = std::make_shared<FairMutex<int>>(0);
        left = mutex;
        // Holds the lock and waits for it again: in line for ever, with the mutex in its frame.
        tolvik::runtime::spawn(io.get_executor(), [](std::shared_ptr<FairMutex<int>> mutex) -> net::awaitable<void> {
            auto held = co_await mutex->lock();
            auto never = co_await mutex->lock();
        }(std::move(mutex)));
        // A spawned task counts as work until it ends: run what is ready, then stop, as
        // a runtime that goes with tasks still running does.
        io.poll();
        EXPECT_FALSE(left.expired());
    }
    EXPECT_TRUE(left.expired());
}

TEST(FairMutex, ReleasedSinceWaitsForTheNextReleaseBySomeoneElse) {
    auto woke = run_async([]() -> net::awaitable<std::vector<bool>> {
        auto executor = co_await net::this_coro::executor;
        auto mutex = std::make_shared<FairMutex<int>>(0);
        { auto own = co_await mutex->lock(); }
        auto seen = mutex->releases();
        auto woken = std::make_shared<bool>(false);
        tolvik::runtime::spawn(executor, [](auto mutex, auto seen, auto woken) -> net::awaitable<void> {
            co_await mutex->released_since(seen);
            *woken = true;
        }(mutex, seen, woken));
        std::vector<bool> at;
        co_await sleep_for(30ms);
        at.push_back(*woken);  // nobody has held it since
        { auto other = co_await mutex->lock(); }
        co_await sleep_for(30ms);
        at.push_back(*woken);
        // A count already passed completes at once.
        co_await mutex->released_since(seen);
        co_return at;
    }());
    EXPECT_EQ(woke, (std::vector<bool>{false, true}));
}
