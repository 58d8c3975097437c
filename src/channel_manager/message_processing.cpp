// The message-processing task: reads what the cloud sends on each channel. Any frame is a
// sign of life; a text frame also lets the program's log tails move on again.

#include "channel_manager/manager.hpp"
#include "channel_manager/refresh_tailing.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdint>

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";

// Frames that come in on any channel set this, so that the task sleeps until there is one.
using Arrivals = std::shared_ptr<runtime::Watch<bool>>;

net::awaitable<void> read_one(const std::string& name, const runtime::Shared<Socket>& socket,
                              const ChannelSettings& settings, const Arrivals& arrivals) {
    auto held = co_await socket->lock();
    auto frame = co_await held->stream.next_frame(settings.read_wait);
    // After the read: a frame still queued behind this one wakes the next pass at once.
    held->stream.notify_arrivals(arrivals);
    if (!frame) co_return;
    switch (frame->kind) {
        case platform::WsFrameKind::Text:
            held->pings_in_flight = 0;
            set_refresh_tailing(settings.log_positions_dir, held->program_id, false);
            break;
        case platform::WsFrameKind::Pong: held->pings_in_flight = 0; break;
        case platform::WsFrameKind::Binary:
        case platform::WsFrameKind::Ping:
        case platform::WsFrameKind::Close:
            held->pings_in_flight = 0;
            log::debug(TARGET, "Unsupported message type received on channel {}.", log::escaped(name));
            break;
        case platform::WsFrameKind::End:
        case platform::WsFrameKind::Error:
            // Left to the keep-alive, whose pings then fail or go unanswered.
            break;
    }
}

// A pass in which no channel has a frame waiting reads nothing, so between passes the task
// sleeps until a frame has come in on one of them, or someone else has held the table (and
// perhaps added or removed a channel), instead of waking every few milliseconds. A frame is
// read no later than it was by a pass every few milliseconds.
net::awaitable<void> message_processing_task(ChannelTable managed_channels, ChannelSettings settings) {
    auto arrivals = runtime::Watch<bool>::create(false);
    auto arrived = arrivals->subscribe();
    for (;;) {
        co_await runtime::sleep_for(settings.read_pass_pause);
        std::uint64_t released = 0;
        {
            auto table = co_await managed_channels->lock();
            released = managed_channels->releases() + 1;
            // What comes in from here on wakes the task after this pass.
            arrived.get();
            for (const auto& [name, socket] : *table) co_await read_one(name, socket, settings, arrivals);
        }
        co_await (arrived.changed() || managed_channels->released_since(released));
    }
}

}  // namespace

void ChannelManager::handle_message_processing(net::any_io_executor executor, ChannelTable managed_channels,
                                               ChannelSettings settings) {
    runtime::spawn(executor, message_processing_task(std::move(managed_channels), std::move(settings)));
}

}  // namespace tolvik::channel_manager::manager
