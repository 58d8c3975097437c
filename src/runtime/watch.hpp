#pragma once
// A value that many tasks watch: every receiver learns of each change through changed().

#include "runtime/waiter_queue.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace tolvik::runtime {

template <class T>
class Watch : public std::enable_shared_from_this<Watch<T>> {
public:
    // One watcher's view: it remembers which version it has seen.
    class Receiver {
    public:
        T get() {
            auto lock = watch_->waiters_.lock();
            seen_ = watch_->version_;
            return watch_->value_;
        }

        // Completes once the value has been set since this receiver last looked.
        net::awaitable<void> changed() {
            co_await watch_->waiters_.wait([this] {
                if (watch_->version_ == seen_) return false;
                seen_ = watch_->version_;
                return true;
            });
            auto lock = watch_->waiters_.lock();
            seen_ = watch_->version_;
        }

        // Completes once the value has been set since this receiver last read it with get().
        // It marks nothing seen: a wait that loses a race to another (`a || b`) loses no
        // change, and the next one completes at once.
        net::awaitable<void> unseen() {
            co_await watch_->waiters_.wait([this] { return watch_->version_ != seen_; });
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<Watch> watch, std::uint64_t seen) : watch_(std::move(watch)), seen_(seen) {}
        std::shared_ptr<Watch> watch_;
        std::uint64_t seen_;
    };

    static std::shared_ptr<Watch> create(T value) { return std::shared_ptr<Watch>(new Watch(std::move(value))); }

    void set(T value) {
        auto lock = waiters_.lock();
        value_ = std::move(value);
        ++version_;
        waiters_.wake_all(lock);
    }

    T get() const {
        auto lock = waiters_.lock();
        return value_;
    }

    Receiver subscribe() {
        auto lock = waiters_.lock();
        return Receiver(this->shared_from_this(), version_);
    }

private:
    explicit Watch(T value) : value_(std::move(value)) {}

    T value_;
    std::uint64_t version_ = 0;
    WaiterQueue waiters_;
};

}  // namespace tolvik::runtime
