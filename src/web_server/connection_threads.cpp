/*
 * Runs count threads, each with its own io_context kept running by a work guard. next hands out
 * their executors in turn, and the destructor stops them all and joins.
 */
#include "web_server/connection_threads.hpp"

namespace tolvik::web_server {

ConnectionThreads::ConnectionThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->thread = std::thread([context = &loop->context] { context->run(); });
        loops_.push_back(std::move(loop));
    }
}

ConnectionThreads::~ConnectionThreads() {
    for (auto& loop : loops_) {
        loop->guard.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_) loop->thread.join();
}

boost::asio::any_io_executor ConnectionThreads::next() {
    // The turn wraps modulo the loop count: with 2 loops, calls 0, 1, 2 go to loops 0, 1, 0.
    return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context.get_executor();
}

}  // namespace tolvik::web_server
