#pragma once
// A pause inside a task that gives its thread back to the runtime and honours cancellation.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tolvik::runtime {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace tolvik::runtime
