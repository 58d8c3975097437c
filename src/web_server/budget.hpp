#pragma once
// A count of places that work must hold while it runs: answers under way, engine
// connections. A place is taken at once or not at all, from any thread, and goes back when
// its holder is destroyed, however the work that held it ended.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tolvik::web_server {

class Budget : public std::enable_shared_from_this<Budget> {
public:
    class Place {
    public:
        explicit Place(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept {
            give_back();
            budget_ = std::move(other.budget_);
            return *this;
        }
        ~Place() { give_back(); }

    private:
        void give_back() {
            if (budget_) budget_->taken_.fetch_sub(1, std::memory_order_release);
            budget_.reset();
        }
        std::shared_ptr<Budget> budget_;
    };

    static std::shared_ptr<Budget> create(std::size_t capacity) {
        return std::shared_ptr<Budget>(new Budget(capacity));
    }

    // A place, or nothing when all are taken.
    std::optional<Place> try_take() {
        auto taken = taken_.load(std::memory_order_relaxed);
        do {
            if (taken >= capacity_) return std::nullopt;
        } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return Place(shared_from_this());
    }

    std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    explicit Budget(std::size_t capacity) : capacity_(capacity) {}

    const std::size_t capacity_;
    std::atomic<std::size_t> taken_{0};
};

}  // namespace tolvik::web_server
