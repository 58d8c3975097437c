#pragma once
// Runs one coroutine to its end on a fresh io_context of the calling thread and gives its
// result (or rethrows what escaped it). Unlike run_async, the result need not be
// default-constructible, so a coroutine can hand back a Result as it is.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tolvik::test {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { failure = e; });
        context.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        // The result need not be default-constructible, so it is kept aside.
        std::optional<T> result;
        auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(inner));
        };
        boost::asio::co_spawn(context, keep(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
        context.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

}  // namespace tolvik::test
