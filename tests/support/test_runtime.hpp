#pragma once
// A runtime of a few threads whose detached tasks run until it goes. Every task
// started here gets a strand of its own, as the agent's own tasks do.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"
#include "runtime/task_strand.hpp"

namespace tolvik::test {

class TestRuntime {
public:
    explicit TestRuntime(unsigned threads = 3) : work_(io_.get_executor()) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestRuntime() {
        io_.stop();
        for (auto& thread : threads_) thread.join();
        // A job still on the blocking pool posts its result here when it ends: the
        // context must outlive it. Once every pool thread runs one of these at the
        // same time, no job is left.
        std::latch all_free(runtime::BLOCKING_POOL_THREADS);
        std::latch done(runtime::BLOCKING_POOL_THREADS);
        for (int i = 0; i < runtime::BLOCKING_POOL_THREADS; ++i) {
            boost::asio::post(runtime::blocking_pool(), [&] {
                all_free.arrive_and_wait();
                done.count_down();
            });
        }
        done.wait();
    }
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    template <class T>
    std::future<T> start(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime::task_strand(executor()), std::move(task), boost::asio::use_future);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return start(std::move(task)).get();
    }

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tolvik::test
