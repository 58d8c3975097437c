/*
 * Suspends the coroutine on a steady timer over its own executor; cancelling the awaiting
 * coroutine aborts the wait, which then throws operation_aborted.
 */
#include "runtime/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvik::runtime {

namespace net = boost::asio;

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    net::steady_timer timer(co_await net::this_coro::executor, duration);
    co_await timer.async_wait(net::use_awaitable);
}

}  // namespace tolvik::runtime
