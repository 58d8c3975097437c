#pragma once
// The channel manager's start on the command side's start-up path: the grants client, the
// manager behind its shared mutex, and the manager's first fill of the table.

#include "channel_manager/manager.hpp"
#include "parts/config.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tolvik::parts::cc {

// Initialises the manager while holding its mutex and logs the outcome; start-up goes on
// either way, so the handle is always returned.
boost::asio::awaitable<runtime::Shared<channel_manager::manager::ChannelManager>> start_channel_manager(
    config::AgentConfig config, std::string api_base_url, channel_manager::manager::ChannelSettings settings,
    runtime::Shared<bool> program_logs_current);

}  // namespace tolvik::parts::cc
