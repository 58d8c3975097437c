/*
 * Tests for Budget, a shared count of places up to a fixed capacity. try_take hands out a movable
 * Place while one is free. A Place gives its place back when destroyed, so taken() counts the
 * places still held.
 */
#include "web_server/budget.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace net = boost::asio;
using tolvik::web_server::Budget;

TEST(Budget, PlacesAreTakenUpToTheCapacityAndGoBackOnceEach) {
    const auto budget = Budget::create(2);
    std::vector<Budget::Place> held;
    for (int i = 0; i < 2; ++i) {
        auto place = budget->try_take();
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    EXPECT_FALSE(budget->try_take()) << "a place beyond the capacity";
    // Moved places give back nothing twice: the count holds through the moves.
    Budget::Place moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(budget->taken(), 2u);
    EXPECT_FALSE(budget->try_take());
    // Assigning over moved gives back the place it held, and clearing destroys only the emptied
    // front, so 2 - 1 = 1.
    moved = std::move(held.front());
    held.clear();
    EXPECT_EQ(budget->taken(), 1u);
    EXPECT_TRUE(budget->try_take()) << "a place came back but could not be taken";
}

// Work that holds a place and throws gives the place back as it unwinds.
TEST(Budget, WorkThatThrowsGivesItsPlaceBack) {
    const auto budget = Budget::create(1);
    net::io_context io;
    std::exception_ptr failure;
    auto work = []([[maybe_unused]] Budget::Place place) -> net::awaitable<void> {
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        throw std::runtime_error("answer failed");
    };
    // The Place lives in the coroutine's frame, so it stays taken until the work throws and the
    // frame is destroyed.
    net::co_spawn(io, work(std::move(*budget->try_take())), [&](std::exception_ptr e) { failure = e; });
    EXPECT_EQ(budget->taken(), 1u);
    io.run();
    EXPECT_TRUE(failure);
    EXPECT_EQ(budget->taken(), 0u);
}
