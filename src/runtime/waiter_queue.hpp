#pragma once
// The line of suspended coroutines behind the fair mutex and the watch: waiters are
// served strictly in arrival order, and a waiter whose operation is cancelled leaves
// the line without holding anyone up. A coroutine still in line when its io_context goes
// is destroyed with it, as Asio's own pending operations are: its frame often holds the
// very mutex or watch whose line holds it, and would otherwise keep both alive for ever.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvik::runtime {

namespace net = boost::asio;

class WaiterQueue {
    // A suspended coroutine: how to resume it, and on which executor.
    struct Waiter {
        net::any_completion_handler<void(boost::system::error_code)> handler;
        net::any_io_executor executor;
    };

    struct Core {
        std::mutex mutex;
        std::list<std::shared_ptr<Waiter>> line;
    };

    // Per io_context: the waiters that went into a line from its threads, so that its
    // shutdown can take out the ones still there.
    class Parked : public net::execution_context::service {
    public:
        using key_type = Parked;
        static inline net::execution_context::id id;

        explicit Parked(net::execution_context& context) : service(context) {}

        void add(const std::shared_ptr<Core>& core, const std::shared_ptr<Waiter>& waiter);

    private:
        struct Entry {
            std::weak_ptr<Core> core;
            std::weak_ptr<Waiter> waiter;
        };

        void shutdown() override;

        std::mutex mutex_;
        std::vector<Entry> entries_;
        std::size_t prune_at_ = 64;
    };

public:
    using Lock = std::unique_lock<std::mutex>;

    // The lock that guards both the line and the owner's own state.
    Lock lock() const { return Lock(core_->mutex); }

    // Goes ahead at once when `take_turn()`, run under the lock, says so; otherwise waits in
    // line until a wake hands the turn over. Throws operation_aborted when cancelled.
    // `take_turn` must change nothing when it says no, as it may be asked twice.
    // A turn free at once is taken without suspending: a suspension would be resumed through
    // a post, which wakes another thread of the runtime for nothing.
    template <class TakeTurn>
    net::awaitable<void> wait(TakeTurn take_turn) {
        {
            Lock lock(core_->mutex);
            if (take_turn()) co_return;
        }
        // Another turn may have come free since: the initiation asks again.
        // A named initiation: GCC 12 destroys lambda temporaries inside a co_await twice.
        auto initiation = [core = core_, take_turn = std::move(take_turn)](auto handler) mutable {
            auto slot = net::get_associated_cancellation_slot(handler);
            net::any_io_executor executor = net::get_associated_executor(handler);
            Waiter waiter_state{std::move(handler), std::move(executor)};
            Lock lock(core->mutex);
            if (take_turn()) {
                lock.unlock();
                complete(std::move(waiter_state), {});
                return;
            }
            auto waiter = std::make_shared<Waiter>(std::move(waiter_state));
            core->line.push_back(waiter);
            net::use_service<Parked>(net::query(waiter->executor, net::execution::context)).add(core, waiter);
            if (slot.is_connected()) {
                slot.assign([core, waiter](net::cancellation_type) { leave(core, waiter); });
            }
        };
        co_await net::async_initiate<const net::use_awaitable_t<>, void(boost::system::error_code)>(
            std::move(initiation), net::use_awaitable);
    }

    // Hands the turn to the first waiter; false when nobody waits. Call under the lock.
    bool wake_one(const Lock&) {
        if (core_->line.empty()) return false;
        complete(std::move(*core_->line.front()), {});
        core_->line.pop_front();
        return true;
    }

    // Wakes every waiter. Call under the lock.
    void wake_all(const Lock&) {
        for (auto& waiter : core_->line) complete(std::move(*waiter), {});
        core_->line.clear();
    }

private:
    static void complete(Waiter waiter, boost::system::error_code ec) {
        net::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
    }

    static void leave(const std::shared_ptr<Core>& core, const std::shared_ptr<Waiter>& waiter) {
        Lock lock(core->mutex);
        auto it = std::find(core->line.begin(), core->line.end(), waiter);
        if (it == core->line.end()) return;  // already woken: the turn is the waiter's
        core->line.erase(it);
        lock.unlock();
        complete(std::move(*waiter), net::error::operation_aborted);
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace tolvik::runtime
