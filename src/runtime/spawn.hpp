#pragma once
// Detached tasks: placed on a worker of the runtime (see place_task) and left to run; an
// exception that escapes one is logged.

#include "runtime/workers.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tolvik::runtime {

void log_task_failure(std::exception_ptr failure);

template <class Executor>
void spawn(Executor executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(place_task(executor), std::move(task), [](std::exception_ptr failure) {
        if (failure) log_task_failure(failure);
    });
}

}  // namespace tolvik::runtime
