/*
 * A periodic timer whose deadlines advance by exactly one period, so ticks missed while the caller
 * was busy fire back to back.
 */
#include "runtime/interval.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tolvik::runtime {

namespace net = boost::asio;

Interval::Interval(net::any_io_executor executor, std::chrono::steady_clock::duration period)
    : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}

net::awaitable<void> Interval::tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(net::use_awaitable);
    // Added after the wait; e.g. period 1 s with work of 3 s gives two ticks due at once.
    next_ += period_;
}

void Interval::restart() { next_ = std::chrono::steady_clock::now(); }

}  // namespace tolvik::runtime
