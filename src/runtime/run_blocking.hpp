#pragma once
// Runs a blocking call (an external command, a file job) on a separate
// pool of threads and resumes the calling coroutine on its own executor. The call itself
// cannot be interrupted: a cancelled caller still waits for it to finish.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace tolvik::runtime {

// Blocking jobs are few (commands, file jobs; transfers run on the event loop); a handful
// of threads is plenty on a small board.
inline constexpr int BLOCKING_POOL_THREADS = 4;

boost::asio::thread_pool& blocking_pool();

namespace detail {

template <class F, class... Result>
auto start_on_blocking_pool(F f) {
    namespace net = boost::asio;
    return net::async_initiate<const net::use_awaitable_t<>, void(std::exception_ptr, Result...)>(
        [f = std::move(f)](auto handler) mutable {
            // The caller's executor must not run out of work while the job is away.
            auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
            net::post(blocking_pool(), [f = std::move(f), handler = std::move(handler), executor]() mutable {
                std::exception_ptr failure;
                if constexpr (sizeof...(Result) == 0) {
                    try {
                        f();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    net::post(executor, [handler = std::move(handler), failure]() mutable {
                        std::move(handler)(failure);
                    });
                } else {
                    std::optional<std::invoke_result_t<F&>> result;
                    try {
                        result.emplace(f());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    net::post(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                        std::move(handler)(failure, std::move(result));
                    });
                }
            });
        },
        net::use_awaitable);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::start_on_blocking_pool(std::move(f));
    } else {
        auto result = co_await detail::start_on_blocking_pool<F, std::optional<R>>(std::move(f));
        co_return std::move(*result);
    }
}

}  // namespace tolvik::runtime
