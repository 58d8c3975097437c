#pragma once
// Runs a coroutine on another executor (a connection's strand) and waits for its result,
// forwarding the caller's cancellation to it.
//
// co_spawn forwards cancellation by posting the emission to the target executor with a
// pointer into its own handler, which is freed as soon as the coroutine completes: a
// cancellation that races with the completion then touches freed memory. Here the signal
// is shared by everyone who may still use it, and an emission that arrives after the
// coroutine has ended does nothing, both decided on the target executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace tolvik::runtime {

namespace detail {

struct ForwardedCancellation {
    boost::asio::cancellation_signal signal;
    bool ended = false;  // touched only on the target executor
};

template <typename T>
boost::asio::awaitable<T> run_and_mark_ended(boost::asio::awaitable<T> task,
                                             std::shared_ptr<ForwardedCancellation> cancellation) {
    struct MarkEnded {
        ForwardedCancellation& cancellation;
        ~MarkEnded() { cancellation.ended = true; }
    } mark{*cancellation};
    co_return co_await std::move(task);
}

}  // namespace detail

template <typename T, typename Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task) {
    namespace net = boost::asio;
    auto cancellation = std::make_shared<detail::ForwardedCancellation>();
    net::cancellation_state state = co_await net::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([cancellation, executor](net::cancellation_type type) {
            net::dispatch(executor, [cancellation, type] {
                if (!cancellation->ended) cancellation->signal.emit(type);
            });
        });
    }
    auto on_target = detail::run_and_mark_ended(std::move(task), cancellation);
    auto completion = net::bind_cancellation_slot(cancellation->signal.slot(), net::use_awaitable);
    auto result = co_await net::co_spawn(executor, std::move(on_target), completion);
    if (slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace tolvik::runtime
