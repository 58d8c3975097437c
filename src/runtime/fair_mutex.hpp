#pragma once
// An async mutex that hands the lock to its waiters strictly in arrival order. Every
// shared cell of the agent is one of these, held through a shared pointer.

#include "runtime/waiter_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tolvik::runtime {

template <class T>
class FairMutex {
public:
    // Holds the lock for as long as it lives.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }
        T& operator*() const { return mutex_->value_; }
        T* operator->() const { return &mutex_->value_; }

    private:
        friend class FairMutex;
        explicit Guard(FairMutex* mutex) : mutex_(mutex) {}
        FairMutex* mutex_;
    };

    explicit FairMutex(T value = T{}) : value_(std::move(value)) {}
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    // Waits for the lock; a cancelled wait leaves the line and throws operation_aborted.
    net::awaitable<Guard> lock() {
        co_await waiters_.wait([this] {
            // An unlocked mutex has nobody in line: unlock hands the lock over directly.
            if (locked_) return false;
            locked_ = true;
            return true;
        });
        co_return Guard(this);
    }

    // The lock when nobody holds it (and so nobody waits for it); nothing otherwise.
    std::optional<Guard> try_lock() {
        auto lock = waiters_.lock();
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    // How often the lock has been let go. A holder that notes this count and later finds it
    // exactly one higher knows that nobody has held the lock since its own release, so the
    // value is still the one it saw; a poller can skip its lock then.
    std::uint64_t releases() const { return releases_.load(std::memory_order_acquire); }

    // Completes once the lock has been let go more than `releases` times in all: a poller
    // with nothing to do sleeps here until someone else has held the value.
    net::awaitable<void> released_since(std::uint64_t releases) {
        co_await release_waiters_.wait([this, releases] { return this->releases() > releases; });
    }

private:
    void unlock() {
        {
            auto lock = waiters_.lock();
            releases_.fetch_add(1, std::memory_order_release);
            if (!waiters_.wake_one(lock)) locked_ = false;
        }
        auto lock = release_waiters_.lock();
        release_waiters_.wake_all(lock);
    }

    T value_;
    WaiterQueue waiters_;
    WaiterQueue release_waiters_;
    bool locked_ = false;
    std::atomic<std::uint64_t> releases_{0};
};

// The shared handle every holder of a cell keeps.
template <class T>
using Shared = std::shared_ptr<FairMutex<T>>;

template <class T>
Shared<T> make_shared_cell(T value) {
    return std::make_shared<FairMutex<T>>(std::move(value));
}

}  // namespace tolvik::runtime
