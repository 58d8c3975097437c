/*
 * Tests for Watch, a shared value. Receivers are made by subscribe; each awaits changed() until
 * set stores a new value, then reads it with get. The cases show that one set wakes every
 * receiver, that a set made before the wait still counts, and that changed() can be cancelled by a
 * race. A change that a receiver has already seen does not wake it again.
 */
#include "runtime/watch.hpp"
#include "runtime/sleep.hpp"
#include "support/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
using tolvik::runtime::sleep_for;
using tolvik::runtime::Watch;
using tolvik::test::run_async;

TEST(Watch, ChangeWakesEveryReceiver) {
    auto woken = run_async([]() -> net::awaitable<int> {
        auto stop = Watch<bool>::create(false);
        auto first = stop->subscribe();
        auto second = stop->subscribe();
        auto setter = [](auto stop) -> net::awaitable<void> {
            co_await sleep_for(10ms);
            stop->set(true);
        };
        // The && operator waits for all three, so this completes only once the setter's set(true)
        // has woken both receivers. Each then reads true, giving 1 + 1 = 2.
        co_await (first.changed() && second.changed() && setter(stop));
        co_return int(first.get()) + int(second.get());
    }());
    EXPECT_EQ(woken, 2);
}

TEST(Watch, ChangeBeforeTheWaitIsNotMissed) {
    auto outcome = run_async([]() -> net::awaitable<std::size_t> {
        auto stop = Watch<bool>::create(false);
        auto receiver = stop->subscribe();
        stop->set(true);
        // The receiver subscribed while the value was still false, so the earlier set counts as
        // unseen and changed() completes at once, well before the one-second sleep.
        auto result = co_await (receiver.changed() || sleep_for(1s));
        co_return result.index();
    }());
    EXPECT_EQ(outcome, 0u);
}

TEST(Watch, WaitCanBeCancelledAndSeesOnlyNewChanges) {
    auto outcome = run_async([]() -> net::awaitable<std::size_t> {
        auto stop = Watch<int>::create(0);
        auto receiver = stop->subscribe();
        // Nothing has been set yet, so the 10 ms sleep wins and the cancelled wait leaves the
        // receiver usable.
        auto timed_out = co_await (receiver.changed() || sleep_for(10ms));
        EXPECT_EQ(timed_out.index(), 1u);
        stop->set(1);
        co_await receiver.changed();
        // Already seen: the next wait needs a new change.
        auto again = co_await (receiver.changed() || sleep_for(10ms));
        co_return again.index();
    }());
    EXPECT_EQ(outcome, 1u);
}
