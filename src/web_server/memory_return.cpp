#include "web_server/memory_return.hpp"

#include "platform/free_memory.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

namespace tolvik::web_server {

namespace net = boost::asio;

namespace {

constexpr std::chrono::milliseconds MEMORY_RETURN_DELAY{1000};

}  // namespace

std::shared_ptr<MemoryReturn> MemoryReturn::create(net::any_io_executor executor) {
    return std::shared_ptr<MemoryReturn>(new MemoryReturn(std::move(executor)));
}

// On a strand of its own: a connection may end on any thread while the timer is handled.
MemoryReturn::MemoryReturn(net::any_io_executor executor) : timer_(net::make_strand(std::move(executor))) {}

void MemoryReturn::connection_ended() {
    if (due_.exchange(true, std::memory_order_acq_rel)) return;
    net::post(timer_.get_executor(), [self = shared_from_this()] {
        self->timer_.expires_after(MEMORY_RETURN_DELAY);
        self->timer_.async_wait([self](const boost::system::error_code&) {
            // Cleared first: a connection that ends during the pass gets a pass of its own.
            self->due_.store(false, std::memory_order_release);
            platform::give_back_free_memory();
        });
    });
}

}  // namespace tolvik::web_server
