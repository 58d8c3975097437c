#pragma once
// The connection mode as "/state" reads it. While nobody holds the mode's lock it is read at
// once. Otherwise the readers that must wait share one turn in the lock's line: however many
// "/state" answers wait, the command-side tasks find one reader of ours in line, and when its
// turn comes every answer that waited gets the mode it read, so a burst of them does not
// queue up behind one another.

#include "parts/cc/cc_global.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace tolvik::web_server {

class ModeReader : public std::enable_shared_from_this<ModeReader> {
public:
    using ConnectionMode = parts::cc::cc_global::ConnectionMode;

    static std::shared_ptr<ModeReader> create(runtime::Shared<ConnectionMode> cell);

    // The mode, when the lock is free now and no reader of ours is in line (a reader that
    // came later must not overtake those that wait).
    std::optional<ConnectionMode> read_now();

    // The mode, read with the lock held, once the shared turn has come; no time limit. A
    // cancelled read leaves at once and throws operation_aborted; the turn stays in line
    // for the others.
    boost::asio::awaitable<ConnectionMode> read();

private:
    struct Turn;

    explicit ModeReader(runtime::Shared<ConnectionMode> cell) : cell_(std::move(cell)) {}
    static boost::asio::awaitable<void> take_turn(std::shared_ptr<ModeReader> self, std::shared_ptr<Turn> turn);

    runtime::Shared<ConnectionMode> cell_;
    // Held only for a look at the lock and the turn in line; never across a wait.
    std::mutex mutex_;
    std::shared_ptr<Turn> in_line_;
};

}  // namespace tolvik::web_server
