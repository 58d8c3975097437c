#include "runtime/interval.hpp"
#include "support/run_async.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(Interval, FirstTickAtOnceThenMissedTicksBackToBack) {
    // When each tick completed, measured from the start.
    auto done = tolvik::test::run_async([]() -> net::awaitable<std::vector<Clock::duration>> {
        tolvik::runtime::Interval interval(co_await net::this_coro::executor, 200ms);
        std::vector<Clock::duration> done;
        auto start = Clock::now();
        co_await interval.tick();
        done.push_back(Clock::now() - start);
        // Work that overruns three periods and a half.
        std::this_thread::sleep_for(700ms);
        for (int i = 0; i < 4; ++i) {
            co_await interval.tick();
            done.push_back(Clock::now() - start);
        }
        co_return done;
    }());
    EXPECT_LT(done[0], 100ms);
    // The ticks due at 200, 400 and 600 ms fire at once after the overrun, before the next is due.
    for (int i = 1; i <= 3; ++i) EXPECT_LT(done[i], 800ms) << "tick " << i;
    // The tick due at 800 ms waits for its deadline: the schedule was not reset to the overrun's end.
    EXPECT_GE(done[4], 800ms);
    EXPECT_LT(done[4], 1100ms);
}
