/*
 * Builds the runtime's workers. Each worker is a single-threaded io_context, kept running by a
 * work guard on a thread of its own, and is tagged with a Placement service that points back at
 * its Workers. place_task and shared_context read that tag from any executor, looking through a
 * TaskStrand first. From it they decide whether a new task goes round-robin to the next worker or
 * onto a fresh strand, and which context holds runtime-wide services. The destructor stops every
 * context before joining its thread.
 */
#include "runtime/workers.hpp"

#include "runtime/task_strand.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tolvik::runtime {

namespace net = boost::asio;

namespace {

// Marks an io_context as one worker of a Workers and knows the others.
class Placement : public net::execution_context::service {
public:
    using key_type = Placement;
    static inline net::execution_context::id id;

    explicit Placement(net::execution_context& context, Workers* workers = nullptr) : service(context), workers(workers) {}

    Workers* const workers;

private:
    void shutdown() override {}
};

}  // namespace

struct Workers::Worker {
    // A concurrency hint of 1: only the worker's own thread ever runs this context.
    net::io_context context{1};
    // Keeps run() from returning while the worker has no work; only stop() in the destructor ends
    // it.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(context);
    std::thread thread;
};

Workers::Workers(unsigned count) {
    // A count of 0 is raised to 1, so next() never takes a remainder by zero.
    count = std::max(1u, count);
    for (unsigned i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        net::make_service<Placement>(worker->context, this);
        workers_.push_back(std::move(worker));
    }
    // Started only once every worker is known: a task may spawn another at once.
    for (auto& worker : workers_) worker->thread = std::thread([context = &worker->context] { context->run(); });
}

Workers::~Workers() {
    for (auto& worker : workers_) worker->context.stop();
    for (auto& worker : workers_) worker->thread.join();
}

unsigned Workers::per_core() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts only the cores in this process's affinity mask, e.g. 4 when pinned to four of eight
    // cores; hardware_concurrency, which may return 0, is the fallback.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

net::any_io_executor Workers::next() {
    // Round-robin: with 3 workers, turns 0, 1, 2 and 3 go to workers 0, 1, 2 and 0. Relaxed order
    // is enough because the counter guards no other memory.
    auto& worker = *workers_[turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
    return worker.context.get_executor();
}

net::execution_context& Workers::first() { return workers_.front()->context; }

namespace {

// The Workers that `executor` belongs to, if any.
Workers* workers_of(const net::any_io_executor& executor, net::execution_context*& context) {
    const auto* strand = executor.target<TaskStrand>();
    // A TaskStrand's inner executor is queried, so a strand over a worker still leads to that
    // worker's context.
    context = &net::query(strand ? strand->get_inner_executor() : executor, net::execution::context);
    // has_service comes first: use_service alone would create a Placement with a null Workers on a
    // context that belongs to no Workers.
    if (!net::has_service<Placement>(*context)) return nullptr;
    return net::use_service<Placement>(*context).workers;
}

}  // namespace

net::any_io_executor place_task(const net::any_io_executor& executor) {
    net::execution_context* context = nullptr;
    if (auto* workers = workers_of(executor, context)) return workers->next();
    return task_strand(executor);
}

net::execution_context& shared_context(const net::any_io_executor& executor) {
    net::execution_context* context = nullptr;
    if (auto* workers = workers_of(executor, context)) return workers->first();
    // workers_of has set context even when it returned null.
    return *context;
}

}  // namespace tolvik::runtime
