/*
 * Keeps each connection's slot in a table bounded by its capacity, and closes a connection once
 * its time limit passes. admit works under the table's mutex and may take out the slot idle the
 * longest. idle_for, busy_for and busy set a slot's deadline and its idle mark. watch runs beside
 * the protocol, sleeps on the timer until the deadline, then shuts the socket. A slot leaves the
 * table from its destructor unless admit has already taken it out.
 */
#include "web_server/connection_table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace tolvik::web_server {

namespace net = boost::asio;

// idle_since_ starts at construction, so a new connection counts as idle and can be evicted before
// its first request arrives.
ConnectionSlot::ConnectionSlot(net::any_io_executor executor, std::shared_ptr<ConnectionTable> table)
    : executor_(std::move(executor)),
      table_(std::move(table)),
      timer_(executor_, clock::time_point::max()),
      idle_since_(clock::now().time_since_epoch().count()) {}

ConnectionSlot::~ConnectionSlot() { table_->remove(this); }

void ConnectionSlot::idle_for(clock::duration limit) {
    const auto now = clock::now();
    // A connection that is already idle keeps its first idle time, so repeated idle_for calls do
    // not make it look newer to longest_idle.
    if (idle_since_.load(std::memory_order_relaxed) == NOT_IDLE) {
        idle_since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    set_deadline(now + limit);
}

void ConnectionSlot::busy_for(clock::duration limit) {
    idle_since_.store(NOT_IDLE, std::memory_order_relaxed);
    set_deadline(clock::now() + limit);
}

void ConnectionSlot::busy() {
    idle_since_.store(NOT_IDLE, std::memory_order_relaxed);
    // The timer is left alone: watch wakes at the old expiry, finds the deadline not yet reached,
    // and waits again. Once evicted, the deadline stays at the eviction time.
    if (!evicted_) deadline_ = clock::time_point::max();
}

void ConnectionSlot::evict() {
    // set_deadline must run before evicted_ is set, because afterwards it refuses every change. A
    // deadline of now moves the timer, which wakes watch.
    set_deadline(clock::now());
    evicted_ = true;
}

void ConnectionSlot::set_deadline(clock::time_point deadline) {
    if (evicted_) return;
    deadline_ = deadline;
    // Only an earlier limit needs the timer moved; a later one is found when it wakes.
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
}

void ConnectionSlot::stop_watch() {
    stopped_ = true;
    timer_.cancel();
}

net::awaitable<void> ConnectionSlot::watch(net::ip::tcp::socket& socket) {
    while (!stopped_) {
        // The timer may wake early, on cancel or when the expiry is moved, or before a deadline
        // that was moved later. The socket is closed only once the deadline has passed.
        if (clock::now() >= deadline_) break;
        timer_.expires_at(deadline_);
        co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (stopped_) co_return;
    boost::system::error_code ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit(net::any_io_executor executor) {
    // Declared before the lock: should this be the last hold of the victim, its slot leaves
    // the table (taking the lock) once the lock is released.
    std::shared_ptr<ConnectionSlot> victim;
    std::shared_ptr<ConnectionSlot> slot;
    {
        std::lock_guard lock(mutex_);
        // For example, with capacity 2, one slot busy and one idle since tick 100, the idle one is
        // evicted. With both busy, the newcomer gets nullptr.
        if (slots_.size() >= capacity_) {
            const auto oldest = longest_idle();
            if (oldest == slots_.size()) return nullptr;
            // The slot leaves the table now, so the count holds while its connection unwinds.
            victim = slots_[oldest].lock();
            // The victim's destructor then skips remove, since erase below already dropped it.
            identities_[oldest]->in_table_ = false;
            erase(oldest);
        }
        slot = std::make_shared<ConnectionSlot>(std::move(executor), shared_from_this());
        slots_.push_back(slot);
        identities_.push_back(slot.get());
    }
    if (victim) {
        const auto victim_executor = victim->executor_;
        // evict touches the victim's timer and fields, so it runs on the victim's own executor.
        net::post(victim_executor, [victim = std::move(victim)] { victim->evict(); });
    }
    return slot;
}

std::size_t ConnectionTable::longest_idle() const {
    std::size_t oldest = slots_.size();
    // The smallest tick wins, so a slot idle since 100 beats one idle since 250. NOT_IDLE slots
    // are never chosen.
    auto oldest_since = std::numeric_limits<std::chrono::steady_clock::rep>::max();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const auto since = identities_[i]->idle_since_.load(std::memory_order_relaxed);
        if (since != ConnectionSlot::NOT_IDLE && since < oldest_since) {
            oldest = i;
            oldest_since = since;
        }
    }
    return oldest;
}

void ConnectionTable::erase(std::size_t index) {
    // The last entry fills the hole. Both vectors move the same way, so their indices keep
    // matching.
    slots_[index] = std::move(slots_.back());
    slots_.pop_back();
    identities_[index] = identities_.back();
    identities_.pop_back();
}

void ConnectionTable::remove(ConnectionSlot* slot) {
    std::lock_guard lock(mutex_);
    if (!slot->in_table_) return;
    erase(static_cast<std::size_t>(std::find(identities_.begin(), identities_.end(), slot) - identities_.begin()));
}

}  // namespace tolvik::web_server
