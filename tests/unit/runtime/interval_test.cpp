#include "runtime/interval.hpp"
#include "support/run_async.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(Interval, FirstTickAtOnceThenMissedTicksBackToBack) {
    auto gaps = tolvik::test::run_async([]() -> net::awaitable<std::vector<Clock::duration>> {
        tolvik::runtime::Interval interval(co_await net::this_coro::executor, 100ms);
        std::vector<Clock::duration> gaps;
        auto start = Clock::now();
        co_await interval.tick();
        gaps.push_back(Clock::now() - start);
        // Work that overruns three periods: the ticks due meanwhile fire one after another.
        std::this_thread::sleep_for(350ms);
        for (int i = 0; i < 4; ++i) {
            auto before = Clock::now();
            co_await interval.tick();
            gaps.push_back(Clock::now() - before);
        }
        co_return gaps;
    }());
    EXPECT_LT(gaps[0], 20ms);
    for (int i = 1; i <= 3; ++i) EXPECT_LT(gaps[i], 20ms) << "tick " << i;
    // The fourth tick after the overrun is due at 400 ms: it waits, it is not reset to now.
    EXPECT_GT(gaps[4], 20ms);
    EXPECT_LT(gaps[4], 90ms);
}
