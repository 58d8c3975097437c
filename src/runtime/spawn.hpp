#pragma once
// Detached tasks: started on a strand of their own and left to run; an exception that
// escapes one is logged.

#include "runtime/task_strand.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tolvik::runtime {

void log_task_failure(std::exception_ptr failure);

template <class Executor>
void spawn(Executor executor, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(task_strand(executor), std::move(task), [](std::exception_ptr failure) {
        if (failure) log_task_failure(failure);
    });
}

}  // namespace tolvik::runtime
