#pragma once
// A runtime of one thread that counts the handlers it runs: each is one wake of the thread,
// so a task that sleeps between events shows as next to none.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvik::test {

class WakeCounter {
public:
    WakeCounter() {
        runner_ = std::thread([this] {
            while (!done_) handled_ += io_.run_for(std::chrono::milliseconds(20));
        });
    }
    ~WakeCounter() {
        done_ = true;
        runner_.join();
    }
    WakeCounter(const WakeCounter&) = delete;
    WakeCounter& operator=(const WakeCounter&) = delete;

    boost::asio::io_context& io() { return io_; }

    // The wakes during `window`, once whatever was under way has had `settle` to end.
    std::size_t wakes_in(std::chrono::milliseconds window,
                         std::chrono::milliseconds settle = std::chrono::milliseconds(300)) const {
        std::this_thread::sleep_for(settle);
        std::size_t before = handled_;
        std::this_thread::sleep_for(window);
        return handled_ - before;
    }

    // Runs the coroutine on this thread and waits for its end.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::atomic<std::size_t> handled_ = 0;
    std::atomic<bool> done_ = false;
    std::thread runner_;
};

}  // namespace tolvik::test
