/*
 * Creates the channel manager at start-up: a channel API client built from the agent config and
 * the API base URL, the manager wrapped in a shared lock cell, and its initialisation with the
 * program-logs flag. A failed initialisation is only logged, and the shared handle is returned in
 * every case.
 */
#include "parts/cc/start_channel_manager.hpp"

#include "channel_manager/api.hpp"
#include "platform/log.hpp"

namespace tolvik::parts::cc {

namespace net = boost::asio;
using channel_manager::manager::ChannelManager;

net::awaitable<runtime::Shared<ChannelManager>> start_channel_manager(
    config::AgentConfig config, std::string api_base_url, channel_manager::manager::ChannelSettings settings,
    runtime::Shared<bool> program_logs_current) {
    auto provider = std::make_shared<channel_manager::api::ChannelApiClient>(std::move(config), std::move(api_base_url));
    auto channel_manager = runtime::make_shared_cell(ChannelManager(std::move(provider), std::move(settings)));
    {
        // The lock is held for the whole initialisation and released when this block ends, before
        // the handle is returned.
        auto manager = co_await channel_manager->lock();
        auto initialized = co_await manager->initialize(std::move(program_logs_current));
        if (initialized) {
            log::info("tolvik::parts::cc", "Channel manager initialized successfully.");
        } else {
            log::error("tolvik::parts::cc", "Failed to initialize channel manager: {}", initialized.error().debug());
        }
    }
    co_return channel_manager;
}

}  // namespace tolvik::parts::cc
