#pragma once
// On an io_context run by several threads (the tests' runtimes; the agent's own workers are
// single-threaded, see workers.hpp) every task runs on a strand of its own. The operators
// that race awaitables ("a || b") cancel the losing branch from the thread where the winner completed; on a pool of
// threads without a strand that cancellation can meet the loser completing on another
// thread, and Asio's cancellation signals are not safe for that. One strand per task
// keeps a task's branches in step while separate tasks still run in parallel.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace tolvik::runtime {

using TaskStrand = boost::asio::strand<boost::asio::any_io_executor>;

// A new strand on the threads behind `executor`, never one nested in the caller's strand,
// so a task started from another task is not serialised with it.
inline TaskStrand task_strand(const boost::asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<TaskStrand>()) return boost::asio::make_strand(strand->get_inner_executor());
    return boost::asio::make_strand(executor);
}

}  // namespace tolvik::runtime
