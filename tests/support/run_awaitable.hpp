#pragma once
// Runs one coroutine to its end on a fresh io_context of the calling thread and gives its
// result (or rethrows what escaped it).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvik::test {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.run();
    return result.get();
}

}  // namespace tolvik::test
