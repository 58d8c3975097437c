#pragma once
// A periodic timer: the first tick is due at once, and ticks missed while the work ran
// long fire back to back (each deadline is the previous one plus the period).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tolvik::runtime {

class Interval {
public:
    Interval(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period);

    boost::asio::awaitable<void> tick();
    // Starts the schedule afresh, as if the timer were new: for a task that slept through
    // ticks that could find nothing to do, and now has something.
    void restart();

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace tolvik::runtime
