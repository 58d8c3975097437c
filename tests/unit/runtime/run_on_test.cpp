#include "runtime/run_on.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task_strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
using tolvik::runtime::run_on;
using tolvik::runtime::sleep_for;

namespace {

// Runs `body` as the agent runs a task: on a strand of its own over a pool of four threads.
template <typename T>
T run_on_pool(net::awaitable<T> body) {
    net::io_context io(4);
    auto done = net::co_spawn(tolvik::runtime::task_strand(io.get_executor()), std::move(body), net::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    return done.get();
}

// Sleeps on the strand; what it saw of the caller's cancellation.
net::awaitable<bool> sleep_on_strand(std::chrono::milliseconds period) {
    try {
        co_await sleep_for(period);
        co_return false;
    } catch (const boost::system::system_error&) {
        co_return true;
    }
}

}  // namespace

TEST(RunOn, TheCallersCancellationReachesTheTaskOnTheOtherExecutor) {
    auto winner = run_on_pool([]() -> net::awaitable<std::size_t> {
        auto strand = tolvik::runtime::task_strand(co_await net::this_coro::executor);
        auto started = std::chrono::steady_clock::now();
        auto raced = co_await (run_on(strand, sleep_on_strand(10s)) || sleep_for(20ms));
        // The operators wait for the loser to unwind: a task deaf to the cancellation
        // would hold this for its whole ten seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        co_return raced.index();
    }());
    EXPECT_EQ(winner, 1u);
}

TEST(RunOn, ACancellationThatMeetsTheEndOfTheTaskIsHarmless) {
    // Cancellation and completion land at the same moment, again and again, on several
    // threads: the emission must never outlive what it emits on.
    auto rounds = run_on_pool([]() -> net::awaitable<int> {
        auto strand = tolvik::runtime::task_strand(co_await net::this_coro::executor);
        int done = 0;
        for (int i = 0; i < 2000; ++i) {
            auto period = std::chrono::microseconds(i % 50);
            auto task = sleep_on_strand(std::chrono::duration_cast<std::chrono::milliseconds>(period));
            (void)co_await (run_on(strand, std::move(task)) || sleep_for(0ms));
            ++done;
        }
        co_return done;
    }());
    EXPECT_EQ(rounds, 2000);
}
