#pragma once
// A detached task, placed like any other (see place_task), that can still be waited for: its owner polls whether it has ended,
// or waits for the end and learns whether it ended normally or with an error.

#include "runtime/workers.hpp"
#include "runtime/waiter_queue.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <string>

namespace tolvik::runtime {

class JoinHandle {
    struct State {
        WaiterQueue waiters;
        bool finished = false;
        std::exception_ptr failure;
    };

public:
    template <class Executor>
    static JoinHandle spawn(Executor executor, net::awaitable<void> task) {
        auto state = std::make_shared<State>();
        net::co_spawn(place_task(executor), std::move(task), [state](std::exception_ptr failure) {
            auto lock = state->waiters.lock();
            state->failure = failure;
            state->finished = true;
            state->waiters.wake_all(lock);
        });
        return JoinHandle(std::move(state));
    }

    bool is_finished() const {
        auto lock = state_->waiters.lock();
        return state_->finished;
    }

    // Waits for the task to end; empty when it ended normally, otherwise what it threw
    // (a task cancelled from outside ends with operation_aborted). Cancelling the wait
    // leaves the task running.
    net::awaitable<std::exception_ptr> join() const {
        auto state = state_;
        // Named: GCC 12 destroys lambda temporaries inside a co_await twice.
        auto ended = [state] { return state->finished; };
        co_await state->waiters.wait(std::move(ended));
        auto lock = state->waiters.lock();
        co_return state->failure;
    }

private:
    explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// A readable description of how a task failed.
std::string describe_task_failure(const std::exception_ptr& failure);

}  // namespace tolvik::runtime
