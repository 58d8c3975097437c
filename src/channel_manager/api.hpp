#pragma once
// The cloud REST request for the channel grants. Unlike every other cloud request it keeps
// the agent ID and secret it read when it was built, and spells the ID header "Agent-ID".

#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <string>

namespace tolvik::channel_manager::api {

inline constexpr std::chrono::milliseconds CHANNEL_GRANTS_TIME_LIMIT{30'000};

class ChannelApiClient final : public manager::ChannelApiProvider {
public:
    // Reads "agent_id" and "agent_secret" once; a missing key ends the process.
    ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                     std::chrono::milliseconds time_limit = CHANNEL_GRANTS_TIME_LIMIT);

    // Failures are logged at debug level and give nothing.
    boost::asio::awaitable<std::optional<std::vector<manager::ChannelGrant>>> get_channel_grants() override;

private:
    std::string base_url_;
    std::string agent_id_;
    std::string agent_secret_;
    std::chrono::milliseconds time_limit_;
    platform::HttpClient client_;
};

}  // namespace tolvik::channel_manager::api
