#include "web_server/mode_reader.hpp"

#include "runtime/spawn.hpp"
#include "runtime/waiter_queue.hpp"

#include <boost/asio/this_coro.hpp>

namespace tolvik::web_server {

namespace net = boost::asio;

// The readers waiting for one turn, and what the turn read (guarded by the line's lock).
struct ModeReader::Turn {
    runtime::WaiterQueue readers;
    std::optional<ConnectionMode> mode;
};

std::shared_ptr<ModeReader> ModeReader::create(runtime::Shared<ConnectionMode> cell) {
    return std::shared_ptr<ModeReader>(new ModeReader(std::move(cell)));
}

std::optional<ModeReader::ConnectionMode> ModeReader::read_now() {
    // One reader at a time: a reader of ours that holds the lock for a moment on another
    // thread is no reason to wait in line.
    std::lock_guard lock(mutex_);
    if (in_line_) return std::nullopt;
    const auto guard = cell_->try_lock();
    if (!guard) return std::nullopt;
    return **guard;
}

net::awaitable<ModeReader::ConnectionMode> ModeReader::read() {
    const auto executor = co_await net::this_coro::executor;
    std::shared_ptr<Turn> turn;
    {
        std::lock_guard lock(mutex_);
        if (!in_line_) {
            in_line_ = std::make_shared<Turn>();
            runtime::spawn(executor, take_turn(shared_from_this(), in_line_));
        }
        turn = in_line_;
    }
    co_await turn->readers.wait([&turn] { return turn->mode.has_value(); });
    auto lock = turn->readers.lock();
    co_return *turn->mode;
}

net::awaitable<void> ModeReader::take_turn(std::shared_ptr<ModeReader> self, std::shared_ptr<Turn> turn) {
    const auto guard = co_await self->cell_->lock();
    // Out of line before the lock goes: whoever comes from now on reads afresh, and cannot
    // see the mode change until the readers of this turn have what it read.
    {
        std::lock_guard lock(self->mutex_);
        self->in_line_.reset();
    }
    auto lock = turn->readers.lock();
    turn->mode = *guard;
    turn->readers.wake_all(lock);
}

}  // namespace tolvik::web_server
