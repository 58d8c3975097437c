#include "runtime/waiter_queue.hpp"

#include <optional>

namespace tolvik::runtime {

void WaiterQueue::Parked::add(const std::shared_ptr<Core>& core, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    // Woken and cancelled waiters are gone once their coroutine has moved on; dropping
    // them whenever the list has doubled keeps it as long as the waiting itself.
    if (entries_.size() >= prune_at_) {
        std::erase_if(entries_, [](const Entry& entry) { return entry.waiter.expired(); });
        prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    entries_.push_back({core, waiter});
}

void WaiterQueue::Parked::shutdown() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    for (const auto& entry : entries) {
        auto core = entry.core.lock();
        auto waiter = entry.waiter.lock();
        if (!core || !waiter) continue;
        // Moved into place, never assigned: Boost 1.81's move assignment of a completion
        // handler wraps it in itself.
        std::optional<Waiter> abandoned;
        {
            Lock lock(core->mutex);
            auto it = std::find(core->line.begin(), core->line.end(), waiter);
            if (it == core->line.end()) continue;  // woken already: the io_context owns it
            core->line.erase(it);
            abandoned.emplace(std::move(*waiter));
        }
        // Destroyed outside the lock: the frames unwinding with it may release this same
        // mutex or watch.
    }
}

}  // namespace tolvik::runtime
