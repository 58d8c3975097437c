// The message-processing task: reads what the cloud sends on each channel. Any frame is a
// sign of life; a text frame also lets the program's log tails move on again.

#include "channel_manager/manager.hpp"
#include "channel_manager/refresh_tailing.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

#include <cstdint>
#include <optional>

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";

net::awaitable<void> read_one(const std::string& name, const runtime::Shared<Socket>& socket,
                              const ChannelSettings& settings) {
    auto held = co_await socket->lock();
    auto frame = co_await held->stream.next_frame(settings.read_wait);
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

// A pass over an empty table reads nothing, so until someone else has held the table
// (and perhaps added a channel) the task sleeps instead of waking every few milliseconds.
net::awaitable<void> message_processing_task(ChannelTable managed_channels, ChannelSettings settings) {
    for (;;) {
        co_await runtime::sleep_for(settings.read_pass_pause);
        std::optional<std::uint64_t> released_empty;
        {
            auto table = co_await managed_channels->lock();
            if (table->empty()) released_empty = managed_channels->releases() + 1;
            for (const auto& [name, socket] : *table) co_await read_one(name, socket, settings);
        }
        if (released_empty) co_await managed_channels->released_since(*released_empty);
    }
}

}  // namespace

void ChannelManager::handle_message_processing(net::any_io_executor executor, ChannelTable managed_channels,
                                               ChannelSettings settings) {
    runtime::spawn(executor, message_processing_task(std::move(managed_channels), std::move(settings)));
}

}  // namespace tolvik::channel_manager::manager
