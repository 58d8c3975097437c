#pragma once
// The dispatch of the cloud's command messages: a message's "type" picks its handler, and
// the handler gets its own copy of the message's "data". The dispatch never fails towards
// its caller; every problem is logged here or by the operation it called.

#include "channel_manager/manager.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "platform/json_value.hpp"
#include "platform/result.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::parts::cc {

using ChannelManagerCell = runtime::Shared<channel_manager::manager::ChannelManager>;

// Starts the tunnel update and returns without waiting for it.
using TunnelUpdateStarter = std::function<void()>;

struct DispatchSettings {
    // The container operations of the start, stop and remove messages.
    deploy::DockerManager containers{};
    deploy::DeploymentSettings deployment{};
    program_state::ReportSettings report{};
    // "wireguard:let-latest-config". Left empty, the message is taken and acknowledged
    // and nothing else happens.
    TunnelUpdateStarter handle_request_to_get_latest_wireguard_config;
};

// A command message: a JSON object with a string "type"; "data" is null when absent.
struct CommandMessage {
    std::string type;
    json::Value data;
};

// The error when the text is not JSON; nothing when it is JSON but not an object with a
// string "type".
Result<std::optional<CommandMessage>> read_command_message(std::string_view text);

boost::asio::awaitable<void> parse_and_switch_message(std::string message, ChannelManagerCell channel_manager,
                                                      runtime::Shared<bool> program_logs_current,
                                                      DispatchSettings settings = {});

boost::asio::awaitable<void> handle_deployment_advise_message(json::Value data, ChannelManagerCell channel_manager,
                                                              runtime::Shared<bool> program_logs_current,
                                                              deploy::DeploymentSettings settings = {});

}  // namespace tolvik::parts::cc
