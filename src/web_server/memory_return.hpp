#pragma once
// Gives the allocator's free memory back to the system once connections have ended: what a
// client made the service take (heads, streams, buffers) leaves free pages in the arenas of
// the connection threads, which glibc would otherwise keep resident for good.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

namespace tolvik::web_server {

class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
public:
    static std::shared_ptr<MemoryReturn> create(boost::asio::any_io_executor executor);

    // From any thread. The memory goes back a moment after the first connection that ends,
    // so that a stream of short connections costs one pass over the arenas a second, not one
    // each.
    void connection_ended();

private:
    explicit MemoryReturn(boost::asio::any_io_executor executor);

    boost::asio::steady_timer timer_;
    std::atomic<bool> due_{false};
};

}  // namespace tolvik::web_server
