/*
 * Turns the text of one command message into a call on its handler. read_command_message parses
 * the JSON and pulls out the string "type" and the "data" value. parse_and_switch_message matches
 * the type against a fixed set of names and moves the data, the program-logs flag and the matching
 * part of the settings into that handler. Text that is not JSON and an unknown type are logged. A
 * deployment advisory builds its own deployment service and hands free memory back once the
 * deployment returns.
 */
#include "parts/cc/dispatch.hpp"

#include "platform/free_memory.hpp"
#include "platform/log.hpp"

namespace tolvik::parts::cc {

namespace net = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc";

}  // namespace

// There are three outcomes: the parse error passed up, an empty optional when there is no string
// "type", or the message. An absent "data" becomes JSON null, so a handler always gets a value.
Result<std::optional<CommandMessage>> read_command_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(std::move(value).error());
    const auto* type = value->find("type");
    // A missing or non-string type is not an error, and the caller drops such a message without a
    // log line.
    if (!type || !type->is_string()) return std::optional<CommandMessage>{};
    const auto* data = value->find("data");
    return std::optional<CommandMessage>{CommandMessage{type->as_string(), data ? *data : json::Value::null()}};
}

net::awaitable<void> parse_and_switch_message(std::string message, ChannelManagerCell channel_manager,
                                              runtime::Shared<bool> program_logs_current, DispatchSettings settings) {
    auto read = read_command_message(message);
    // Only text that is not JSON reaches this log, and its parse error's text is left out.
    if (!read) {
        log::error(LOG_TARGET, "A malformed message arrived.");
        co_return;
    }
    // The text is JSON but has no string type, so the message is dropped silently.
    if (!*read) co_return;
    // The bindings refer into the local result, so the moves below take data out of it without
    // copying.
    auto& [type, data] = **read;

    // Each branch moves only the settings member its handler uses. The settings are a by-value
    // copy, so the caller's stay untouched.
    if (type == "deploy:advise") {
        co_await handle_deployment_advise_message(std::move(data), std::move(channel_manager),
                                                  std::move(program_logs_current), std::move(settings.deployment));
    } else if (type == "request:stop-program") {
        co_await program_control::handle_stop_program_message(std::move(data), std::move(program_logs_current),
                                                              std::move(settings.containers));
    } else if (type == "request:start-program") {
        co_await program_control::handle_start_program_message(std::move(data), std::move(program_logs_current),
                                                               std::move(settings.containers));
    } else if (type == "request:remove-program") {
        co_await program_control::handle_remove_program_message(std::move(data), std::move(program_logs_current),
                                                                std::move(settings.containers));
    } else if (type == "request:program-overview") {
        co_await program_state::handle_request_program_overview_message(std::move(settings.report));
    } else if (type == "wireguard:let-latest-config") {
        // An empty starter leaves this message with no effect beyond the caller's handling.
        if (settings.handle_request_to_get_latest_wireguard_config) {
            settings.handle_request_to_get_latest_wireguard_config();
        }
    } else {
        log::error(LOG_TARGET, "A message with an unsupported type arrived.");
    }
}

net::awaitable<void> handle_deployment_advise_message(json::Value data, ChannelManagerCell channel_manager,
                                                      runtime::Shared<bool> program_logs_current,
                                                      deploy::DeploymentSettings settings) {
    auto manifest = json::read<manifest::DeploymentManifest>(data);
    // A manifest that does not deserialize is logged and nothing is deployed.
    if (!manifest) {
        log::error(LOG_TARGET, "Got an advisory to start deployment but could not deserialize the request.");
        co_return;
    }
    log::info(LOG_TARGET, "Parsing manifest as part of advisory to start deployment.");
    // Each advisory gets a service of its own, on a new local Docker connection, with the given
    // deployment settings.
    const deploy::DeploymentService service(platform::DockerClient::connect_with_local_defaults(), std::move(settings));
    co_await service.deploy(*manifest, std::move(channel_manager), std::move(program_logs_current));
    // A deployment's transfers, streams and reports leave free pages behind in the arenas
    // of the threads that ran them.
    platform::give_back_free_memory();
}

}  // namespace tolvik::parts::cc
