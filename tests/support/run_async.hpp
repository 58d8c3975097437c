#pragma once
// Runs a coroutine to its end on a fresh io_context with the given number of threads,
// rethrowing what escaped it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace tolvik::test {

template <class T>
T run_async(boost::asio::awaitable<T> task, unsigned threads = 1) {
    boost::asio::io_context io(static_cast<int>(threads));
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
    return result.get();
}

}  // namespace tolvik::test
