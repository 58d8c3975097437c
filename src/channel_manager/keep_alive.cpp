// The keep-alive task: pings every channel, and removes one whose pings go unanswered or
// cannot be sent. While a channel is silent its program's log tails are told to stop
// moving the resume point on.

#include "channel_manager/manager.hpp"
#include "channel_manager/refresh_tailing.hpp"
#include "platform/log.hpp"
#include "platform/text_table.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";
// A channel whose count is above this at the start of a pass has missed three pings.
constexpr std::uint16_t MOST_PINGS_IN_FLIGHT = 2;

net::awaitable<void> log_pings_in_flight(const ChannelEntries& entries) {
    std::vector<std::vector<std::string>> rows{{"Channel", "Pings in flight"}};
    for (const auto& [name, socket] : entries) {
        auto held = co_await socket->lock();
        rows.push_back({log::escape_controls(name), std::to_string(held->pings_in_flight)});
    }
    log::debug(TARGET, "\n{}", platform::render_table(rows));
}

// Whether the table still holds this very Socket under the name: a refresh may have put a
// fresh connection there since the pass began.
bool holds(const std::unordered_map<std::string, runtime::Shared<Socket>>& table, const std::string& name,
           const runtime::Shared<Socket>& socket) {
    auto found = table.find(name);
    return found != table.end() && found->second == socket;
}

net::awaitable<bool> still_entered(const ChannelTable& managed_channels, const std::string& name,
                                   const runtime::Shared<Socket>& socket) {
    co_return holds(*co_await managed_channels->lock(), name, socket);
}

net::awaitable<void> remove_entry(const ChannelTable& managed_channels, const std::string& name,
                                  const runtime::Shared<Socket>& socket) {
    auto table = co_await managed_channels->lock();
    if (holds(*table, name, socket)) table->erase(name);
}

enum class Pinged { Answered, Unanswered, Gone };

// Pings the channel, under its Socket. A ping sent while the previous one is unanswered
// raises the program's flag while the Socket is still held, so that a text frame read right
// after it clears the flag again.
net::awaitable<Pinged> ping(const std::string& name, const runtime::Shared<Socket>& socket,
                            const ChannelSettings& settings) {
    auto held = co_await socket->lock();
    if (held->pings_in_flight > MOST_PINGS_IN_FLIGHT) {
        log::debug(TARGET, "Channel '{}' failed to respond after {} pings. Removing it.", log::escaped(name),
                   held->pings_in_flight);
        co_return Pinged::Gone;
    }
    std::string no_payload;
    auto sent = co_await held->stream.send_ping(std::move(no_payload));
    if (!sent) co_return Pinged::Gone;
    if (held->pings_in_flight++ == 0) co_return Pinged::Answered;
    set_refresh_tailing(settings.log_positions_dir, held->program_id, true);
    log::debug(TARGET, "Instructed to re-position the logs for program_id {}", log::escaped(held->program_id));
    co_return Pinged::Unanswered;
}

net::awaitable<void> keep_alive_task(ChannelTable managed_channels, ChannelSettings settings) {
    for (;;) {
        log::debug(TARGET, "Pinging program channels.");
        co_await runtime::sleep_for(settings.keep_alive_pause);
        // The pass goes over the channels as the table held them when it began, and takes
        // the table again only to check or remove one: pings and pauses hold up only their
        // own channel.
        auto entries = co_await entries_of(managed_channels);
        co_await log_pings_in_flight(entries);
        for (const auto& [name, socket] : entries) {
            // A connection replaced since the pass began is gone for every sender; its
            // successor is the next pass's.
            if (!co_await still_entered(managed_channels, name, socket)) continue;
            auto pinged = co_await ping(name, socket, settings);
            if (pinged == Pinged::Gone) co_await remove_entry(managed_channels, name, socket);
            // The pause holds nothing: the program's lines go on meanwhile on its channel.
            if (pinged == Pinged::Unanswered) co_await runtime::sleep_for(settings.unanswered_ping_pause);
        }
    }
}

}  // namespace

void ChannelManager::handle_keep_alives(net::any_io_executor executor, ChannelTable managed_channels,
                                        ChannelSettings settings) {
    runtime::spawn(executor, keep_alive_task(std::move(managed_channels), std::move(settings)));
}

}  // namespace tolvik::channel_manager::manager
