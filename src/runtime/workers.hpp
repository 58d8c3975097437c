#pragma once
// The agent's runtime: one single-threaded io_context per worker thread, one worker per
// processor core. A task is placed on one worker when it is spawned and stays there, so its
// own timers and reads wake only that worker's thread; a wake-up from another task (a lock
// handed over, a watch set, a join) is posted to the waiting task's own worker.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace tolvik::runtime {

class Workers {
public:
    // Starts `count` workers (at least one), each running its own io_context.
    explicit Workers(unsigned count);
    // Stops every worker and waits for its thread.
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The processor cores this process may run on.
    static unsigned per_core();

    // The worker that the next task goes to, in turn.
    boost::asio::any_io_executor next();

    std::size_t size() const { return workers_.size(); }

    // The first worker's context, home to what the whole runtime shares.
    boost::asio::execution_context& first();

private:
    struct Worker;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> turn_{0};
};

// Where a new task started from `executor` runs: on the next worker when `executor` is one
// of a Workers' own, otherwise on a fresh strand over `executor`'s threads (an io_context
// of its own, as in the tests).
boost::asio::any_io_executor place_task(const boost::asio::any_io_executor& executor);

// The context for a service that the whole runtime shares (one pool of HTTP connections,
// say): the first worker's when `executor` is one of a Workers' own, otherwise its own.
boost::asio::execution_context& shared_context(const boost::asio::any_io_executor& executor);

}  // namespace tolvik::runtime
