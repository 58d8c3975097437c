#pragma once
// The open connections of the device-screen service, bounded in number, and each one's time
// limit. A connection is idle while it waits on its peer with nothing under way; when a new
// one comes and the table is full, the connection idle the longest is closed to make room, and
// when none is idle the newcomer is turned away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvik::web_server {

class ConnectionTable;

// One connection's place in the table. Everything runs on the connection's strand. Moving the time limit later costs nothing: the timer wakes at most once per limit.
class ConnectionSlot {
public:
    ConnectionSlot(boost::asio::any_io_executor executor, std::shared_ptr<ConnectionTable> table);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Waiting on the peer with nothing under way: closed after `limit`, and evictable.
    void idle_for(std::chrono::steady_clock::duration limit);
    // Waiting on the peer for something under way (a reply going out): closed after `limit`.
    void busy_for(std::chrono::steady_clock::duration limit);
    // A reply is being built: no limit (the connection mode may be long in coming).
    void busy();

    // Closes the socket once the time limit has passed; ends then, or after stop_watch().
    boost::asio::awaitable<void> watch(boost::asio::ip::tcp::socket& socket);
    void stop_watch();

    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    friend class ConnectionTable;
    using clock = std::chrono::steady_clock;

    void set_deadline(clock::time_point deadline);
    // Closes the connection now, whatever it does next.
    void evict();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<ConnectionTable> table_;
    boost::asio::steady_timer timer_;
    clock::time_point deadline_ = clock::time_point::max();
    // When the connection became idle (a new one is idle from its accept), in clock ticks;
    // NOT_IDLE while something is under way.
    static constexpr clock::rep NOT_IDLE = -1;
    std::atomic<clock::rep> idle_since_;
    bool stopped_ = false;
    bool evicted_ = false;
    bool in_table_ = true;  // guarded by the table's mutex
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

    // A slot for a new connection served on `executor`, or nothing when the table is full of
    // connections that have something under way.
    std::shared_ptr<ConnectionSlot> admit(boost::asio::any_io_executor executor);

private:
    friend class ConnectionSlot;
    void remove(ConnectionSlot* slot);
    // The index of the connection idle the longest; the table's size when none is idle.
    std::size_t longest_idle() const;
    void erase(std::size_t index);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionSlot>> slots_;
    std::vector<ConnectionSlot*> identities_;  // beside slots_, for removal
};

}  // namespace tolvik::web_server
