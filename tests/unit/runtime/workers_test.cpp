#include "runtime/fair_mutex.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/sleep.hpp"
#include "runtime/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sched.h>

#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace net = boost::asio;
using tolvik::runtime::FairMutex;
using tolvik::runtime::JoinHandle;
using tolvik::runtime::sleep_for;
using tolvik::runtime::Workers;

namespace {

struct Turn {
    int task;
    std::thread::id thread;
};

constexpr int ROUNDS = 10;

// Three tasks take turns at one lock, each holding it across a pause long enough for the
// others to be back in line: every hand-over crosses from one worker's thread to another's.
net::awaitable<std::vector<Turn>> take_turns(std::thread::id* entry_before, std::thread::id* entry_after) {
    auto executor = co_await net::this_coro::executor;
    auto turns = std::make_shared<FairMutex<std::vector<Turn>>>();
    *entry_before = std::this_thread::get_id();
    std::vector<JoinHandle> tasks;
    {
        // Held until all three have surely lined up.
        auto start = co_await turns->lock();
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(JoinHandle::spawn(executor, [](auto turns, int i) -> net::awaitable<void> {
                for (int round = 0; round < ROUNDS; ++round) {
                    auto held = co_await turns->lock();
                    held->push_back({i, std::this_thread::get_id()});
                    co_await sleep_for(10ms);
                }
            }(turns, i)));
        }
        co_await sleep_for(300ms);
    }
    for (auto& task : tasks) {
        auto failure = co_await task.join();
        EXPECT_FALSE(failure);
    }
    *entry_after = std::this_thread::get_id();
    co_return *co_await turns->lock();
}

}  // namespace

TEST(Workers, TasksStayOnTheirOwnWorkerAndTheLockKeepsArrivalOrderAcrossThem) {
    Workers workers(3);
    std::thread::id entry_before, entry_after;
    auto turns = net::co_spawn(workers.next(), take_turns(&entry_before, &entry_after), net::use_future).get();

    ASSERT_EQ(turns.size(), 3u * ROUNDS);
    std::vector<std::set<std::thread::id>> threads_of(3);
    for (const auto& turn : turns) threads_of[turn.task].insert(turn.thread);
    std::set<std::thread::id> used;
    for (const auto& threads : threads_of) {
        // Resumed after every hand-over on the thread it was placed on.
        EXPECT_EQ(threads.size(), 1u);
        used.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(used.size(), 3u);  // one worker each
    // The join woke the entry task on its own worker too.
    EXPECT_EQ(entry_before, entry_after);
    // Each release goes to the one that has waited longest.
    for (std::size_t k = 3; k < turns.size(); ++k) EXPECT_EQ(turns[k].task, turns[k - 3].task) << "turn " << k;
}

// Under "taskset -c 0-3" the agent has four workers, not one per core of the machine.
TEST(Workers, OneWorkerPerCoreThisProcessMayRunOn) {
    cpu_set_t allowed, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto workers = Workers::per_core();
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(workers, 1u);
}
