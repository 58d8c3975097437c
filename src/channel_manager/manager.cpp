/*
 * Fetches grants through the provider, opens one web socket per program-log grant, and enters each
 * socket in the shared table under its channel name. The three channel tasks are started only
 * after initialization has added every grant. Each successful add lowers the shared
 * program_logs_current flag once the table's lock is released. Copies of the manager share the
 * provider and the table, so a copy's refresh changes the same channels the original sends on.
 * Errors carry a kind and a text, and both display and debug format them through one name/prefix
 * table.
 */
#include "channel_manager/manager.hpp"

#include "platform/debug_quoted.hpp"
#include "platform/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include <fmt/format.h>

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";
constexpr std::string_view NO_GRANTS_TEXT = "No channel grants found.";
// The cloud sends little on a log channel; nothing it sends is looked at.
constexpr std::size_t CHANNEL_MESSAGE_LIMIT = 1024 * 1024;

struct KindNames {
    std::string_view name;
    std::string_view prefix;
};

// Maps each kind to its variant name, used by debug, and its message prefix, used by display. The
// return after the switch covers a value outside the enumerators, which is printed as SocketErr.
KindNames names_of(ChannelProviderErr::Kind kind) {
    using Kind = ChannelProviderErr::Kind;
    switch (kind) {
        case Kind::WebSocketConnErr: return {"WebSocketConnErr", "WebSocket connection failed: "};
        case Kind::UnknownWebSocketTypeReturned:
            return {"UnknownWebSocketTypeReturned", "Unknown type of web socket returned: "};
        case Kind::CannotSendMsgErr: return {"CannotSendMsgErr", "Cannot send message: "};
        case Kind::NoChannelFound: return {"NoChannelFound", "No channel found for the given parameter: "};
        case Kind::NoGrants: return {"NoGrants", "No channel grants: "};
        case Kind::TimeoutErr: return {"TimeoutErr", "Timeout error: "};
        case Kind::NoAcknowledgmentErr: return {"NoAcknowledgmentErr", "No ack received error: "};
        case Kind::SocketErr: return {"SocketErr", "Socket error: "};
    }
    return {"SocketErr", "Socket error: "};
}


ChannelProviderErr error_of(ChannelProviderErr::Kind kind, std::string text) { return {kind, std::move(text)}; }

net::awaitable<void> lower_flag(const runtime::Shared<bool>& program_logs_current) {
    auto flag = co_await program_logs_current->lock();
    *flag = false;
}

}  // namespace

// For example, NoGrants with the text "No channel grants found." displays as "No channel grants:
// No channel grants found.".
std::string ChannelProviderErr::display() const { return std::string(names_of(kind).prefix) + text; }

std::string ChannelProviderErr::debug() const { return std::string(names_of(kind).name) + "(" + platform::debug_quoted(text) + ")"; }

// For program id "p1" this gives "program-log-channel-p1".
std::string program_channel_name(std::string_view program_id) {
    return std::string(PROGRAM_LOG_CHANNEL_PREFIX) + std::string(program_id);
}

// The manager's mutex is held only while the copy is made and is released on return.
net::awaitable<ChannelManager> copy_of(const runtime::Shared<ChannelManager>& manager) {
    co_return *co_await manager->lock();
}

// A snapshot: entries added or replaced after it returns are not in it. Its Socket handles keep
// those connections open until the snapshot is dropped.
net::awaitable<ChannelEntries> entries_of(const ChannelTable& managed_channels) {
    auto table = co_await managed_channels->lock();
    co_return ChannelEntries(table->begin(), table->end());
}

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, ChannelSettings settings)
    : api_provider_(std::move(api_provider)),
      managed_channels_(runtime::make_shared_cell(std::unordered_map<std::string, runtime::Shared<Socket>>{})),
      settings_(std::move(settings)) {}

net::awaitable<Result<platform::WebSocketConnection, ChannelProviderErr>> ChannelManager::get_web_socket(
    std::string url) {
    auto connection = co_await platform::WebSocketConnection::connect(std::move(url), CHANNEL_MESSAGE_LIMIT);
    if (!connection) co_return fail(error_of(ChannelProviderErr::Kind::WebSocketConnErr, std::move(connection).error()));
    co_return std::move(*connection);
}

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::add_managed_channel(
    ChannelGrant grant, runtime::Shared<bool> program_logs_current) {
    // Any type other than program-log-channel is refused before a connection is attempted; the
    // error text is the type that was received.
    if (grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE) {
        co_return fail(error_of(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned,
                                std::move(grant.channel_type.type)));
    }
    // Opened before the table is taken: a connect lasts as long as the cloud makes it, and
    // every sender and channel task needs the table meanwhile.
    auto stream = co_await get_web_socket(grant.url);
    if (!stream) co_return fail(std::move(stream).error());
    // The entry records the grant's program id, which the sends match against; that id can differ
    // from the one in the channel name.
    auto entry = runtime::make_shared_cell(Socket{std::move(*stream), std::move(grant.channel_type.program_id), 0});
    // A replaced entry's connection is dropped once nobody holds its Socket any more, and
    // not while the table is held.
    runtime::Shared<Socket> replaced;
    {
        auto table = co_await managed_channels_->lock();
        // For a new name, operator[] makes an empty slot, so replaced ends up null.
        replaced = std::exchange((*table)[grant.channel_name], std::move(entry));
    }
    co_await lower_flag(program_logs_current);
    co_return Result<void, ChannelProviderErr>{};
}

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::initialize(
    runtime::Shared<bool> program_logs_current) {
    auto grants = co_await api_provider_->get_channel_grants();
    // The provider's reason appears only in its own log; this error always carries the same fixed
    // text.
    if (!grants) co_return fail(error_of(ChannelProviderErr::Kind::NoGrants, std::string(NO_GRANTS_TEXT)));
    for (auto& grant : *grants) {
        auto added = co_await add_managed_channel(std::move(grant), program_logs_current);
        if (!added) {
            // No task will read or ping the channels opened so far: let them go.
            (co_await managed_channels_->lock())->clear();
            co_return added;
        }
    }
    // All three tasks run on the executor initialize was awaited on. Keep-alive and message
    // processing work directly on this manager's table.
    auto executor = co_await net::this_coro::executor;
    handle_keep_alives(executor, managed_channels_, settings_);
    // The update task refreshes through a copy of its own, so a caller that holds this
    // manager's mutex for long (a deployment) never holds it up.
    handle_channels(executor, runtime::make_shared_cell(ChannelManager(*this)), program_logs_current);
    handle_message_processing(executor, managed_channels_, settings_);
    co_return Result<void, ChannelProviderErr>{};
}

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::update_managed_channels(
    runtime::Shared<bool> program_logs_current) {
    auto grants = co_await api_provider_->get_channel_grants();
    if (!grants) co_return fail(error_of(ChannelProviderErr::Kind::NoGrants, std::string(NO_GRANTS_TEXT)));
    for (auto& grant : *grants) {
        bool known = false;
        {
            auto table = co_await managed_channels_->lock();
            // Only the name is checked. A known name is skipped even if its URL or program
            // changed, and the check and the later add take the table in separate holds.
            known = table->contains(grant.channel_name);
        }
        if (known) continue;
        log::info(TARGET, "New channel with name {} discovered. Adding to managed list.",
                  log::escaped(grant.channel_name));
        auto added = co_await add_managed_channel(std::move(grant), program_logs_current);
        // A failed add ends the refresh: channels added earlier in this pass stay, and the
        // remaining grants wait for the next refresh.
        if (!added) co_return added;
    }
    co_return Result<void, ChannelProviderErr>{};
}

}  // namespace tolvik::channel_manager::manager
