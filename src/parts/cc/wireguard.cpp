/*
 * Carries out the cloud-link update and its helpers. An update that does not start in the quiet
 * window loads the API client, reports the local state, and fetches the base64 wg-quick file.
 * update_wireguard_config then takes the interface down, pauses, decodes the file and writes it
 * owner-only on a blocking thread, brings the interface up and enables forwarding. The cloud is
 * told the relay change is complete only when the file was written and the interface came up.
 * Outside tools run through run_process, and every failure is logged and turned into false or an
 * early return rather than an error.
 */
#include "parts/cc/wireguard.hpp"

#include "parts/errors.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/replace_file.hpp"
#include "platform/utf8.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/run_process.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <vector>

namespace tolvik::parts::cc::wireguard {

namespace net = boost::asio;

using errors::ErrorCode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::wireguard";

// "wg-quick up" or "down" through sudo; a failure is logged with `failure`'s code and text,
// then the tool's error output or why it could not run.
net::awaitable<bool> run_wg_quick(std::string action, std::string interface, Commands commands, ErrorCode failure) {
    // The command takes the form sudo wg-quick up or down followed by the interface name.
    std::vector<std::string> command{commands.sudo_program, "wg-quick", std::move(action), std::move(interface)};
    auto ran = co_await runtime::run_process(std::move(command));
    // There are two failure kinds: the process could not be run at all, or it ran and exited
    // unsuccessfully, in which case its error output is decoded lossily before logging.
    if (!ran) {
        log::error(LOG_TARGET, "{}. {}", errors::message(failure), log::escaped(ran.error()));
        co_return false;
    }
    if (!ran->success()) {
        log::error(LOG_TARGET, "{}. {}", errors::message(failure), log::escaped(utf8::to_text_lossy(ran->stderr_text)));
        co_return false;
    }
    co_return true;
}

}  // namespace

std::tm device_local_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's zero-initialised struct instead of a shared static one.
    localtime_r(&now, &local);
    return local;
}

// 05:00 and 05:02 are inside the window; 04:59 and 05:03 are not. The day and seconds are ignored.
bool in_quiet_window(const std::tm& local) { return local.tm_hour == 5 && local.tm_min <= 2; }

net::awaitable<void> api_req_push_local_state_to_cloud(WireguardSettings settings) {
    platform::HttpClient http;
    // Without the config there are no auth headers, so the local state is not even gathered.
    auto config = config::AgentConfig::load(settings.api.config_file);
    if (!config) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::LocalStateNotificationFailed),
                   log::escaped(config.error()));
        co_return;
    }

    // The local state is read with the configured ip program.
    auto state = co_await api::get_local_state::get_local_state(settings.commands.ip_program);
    if (!state) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::LocalStateNotificationFailed),
                   log::escaped(api::get_local_state::describe(state.error())));
        co_return;
    }
    platform::HttpRequest request{.method = "POST",
                                  .url = settings.api.base_url + std::string(LOCAL_STATE_PATH),
                                  .headers = api::authenticated_headers(*config),
                                  .body = api::get_local_state::to_json_text(*state)};
    // Each outcome is only logged. The caller goes on to fetch the configuration whatever happened
    // here.
    auto reply = co_await http.send(std::move(request));
    if (!reply) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::LocalStateNotificationFailed),
                   log::escaped(reply.error()));
    } else if (reply->status == 200) {
        log::info(LOG_TARGET, "Informed cloud of local system state.");
    } else {
        log::error(LOG_TARGET, "{} Status code of {}.", errors::message(ErrorCode::LocalStateNotificationFailed),
                   reply->status);
    }
}

net::awaitable<std::optional<std::string>> api_req_get_wireguard_config(WireguardSettings settings) {
    platform::HttpClient http;
    auto config = config::AgentConfig::load(settings.api.config_file);
    if (!config) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::WireguardConfigRequestFailed),
                   log::escaped(config.error()));
        co_return std::nullopt;
    }

    // A plain GET with no body. Only an exact 200 whose body parses into a response with the
    // wireguardConfigFile field yields text.
    platform::HttpRequest request{.method = "GET",
                                  .url = settings.api.base_url + std::string(CLOUD_LINK_CONFIG_PATH),
                                  .headers = api::authenticated_headers(*config)};
    auto reply = co_await http.send(std::move(request));
    if (!reply) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::WireguardConfigRequestFailed),
                   log::escaped(reply.error()));
        co_return std::nullopt;
    }
    if (reply->status != 200) {
        log::error(LOG_TARGET, "{}. Status code of {}.", errors::message(ErrorCode::WireguardConfigRequestFailed),
                   reply->status);
        co_return std::nullopt;
    }
    auto response = json::read<CloudLinkGetWireguardConfigResponse>(reply->body);
    if (!response) {
        log::error(LOG_TARGET, "{}. Error: {}", errors::message(ErrorCode::WireguardConfigRequestFailed),
                   log::escaped(response.error()));
        co_return std::nullopt;
    }
    // The text is still base64; decoding happens in update_wireguard_config.
    co_return std::move(response->wireguard_config_file);
}

net::awaitable<bool> bring_down_wireguard_interface(std::string interface, Commands commands) {
    // Probes whether the interface exists with ip link show. The output is discarded and only the
    // exit status counts.
    std::vector<std::string> check{commands.ip_program, "link", "show", interface};
    auto shown = co_await runtime::run_process(std::move(check), runtime::Output::Discard, runtime::Output::Discard);
    // When ip could not be run, a check failure is logged, and the info line below is logged as
    // well.
    if (!shown) {
        log::error(LOG_TARGET, "{}. Checked for interface {}", errors::message(ErrorCode::WireguardInterfaceCheckFailed),
                   interface);
    }
    // A missing interface is not treated as an error: the function returns false without running
    // wg-quick down.
    if (!shown || !shown->success()) {
        log::info(LOG_TARGET, "Could not find interface {} to bring down.", interface);
        co_return false;
    }

    std::string action = "down";
    co_return co_await run_wg_quick(std::move(action), std::move(interface), std::move(commands),
                                    ErrorCode::WireguardDownFailed);
}

net::awaitable<bool> bring_up_wireguard_interface(std::string interface, Commands commands) {
    std::string action = "up";
    co_return co_await run_wg_quick(std::move(action), std::move(interface), std::move(commands),
                                    ErrorCode::WireguardUpFailed);
}

net::awaitable<void> enable_packet_forwarding(Commands commands) {
    // Runs sudo sysctl to set net.ipv4.ip_forward=1 on every update, whatever the current value
    // is.
    std::vector<std::string> sysctl{commands.sudo_program, "sysctl", "net.ipv4.ip_forward=1"};
    auto ran = co_await runtime::run_process(std::move(sysctl), runtime::Output::Discard, runtime::Output::Discard);
    if (!ran || !ran->success()) {
        log::error(LOG_TARGET, "Could not enable kernel packet forwarding (second layer)");
    } else {
        log::info(LOG_TARGET, "Kernel packet forwarding enabled");
    }
}

Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes) {
    // A fresh file renamed over the old one: the key inside is never readable by others, not
    // even for a moment, and an old file's wider mode does not carry over.
    return platform::replace_file(path, bytes, S_IRUSR | S_IWUSR);
}

}  // namespace tolvik::parts::cc::wireguard

namespace tolvik::parts::cc {

namespace net = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc";

}  // namespace

// GCC 12 false positive: Asio's awaitable frame new (aligned_alloc, inlined) and its delete (std::free) do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<void> get_latest_wireguard_config(wireguard::WireguardSettings settings) {
    // The clock comes from the settings. Inside the window the update returns before any log line
    // or request.
    if (wireguard::in_quiet_window(settings.local_time())) co_return;
    log::info(LOG_TARGET, "Initiating request to get latest Wireguard config.");
    // The API client is loaded first because the final notification needs it. If it cannot be
    // loaded, nothing is reported or fetched.
    auto api = api::AgentApi::load(settings.api);
    if (!api) {
        log::error(LOG_TARGET, "Could not update the Wireguard config: {}", log::escaped(api.error()));
        co_return;
    }

    // The result of the state push is not checked.
    co_await wireguard::api_req_push_local_state_to_cloud(settings);
    auto config_text = co_await wireguard::api_req_get_wireguard_config(settings);
    if (!config_text) co_return;
    auto text = std::move(*config_text);
    // The cloud is notified only when the update returns true, and the notification's own result
    // is discarded.
    if (!co_await update_wireguard_config(std::move(text), settings)) co_return;
    (void)co_await api->notify_relay_changes_completed();
}
#pragma GCC diagnostic pop

void handle_request_to_get_latest_wireguard_config(net::any_io_executor executor,
                                                   wireguard::WireguardSettings settings) {
    log::info(LOG_TARGET, "Responding to request to get latest Wireguard config.");
    // Posted, not started here: a spawned coroutine would run inline up to its first wait,
    // and the message is to be acknowledged before the update does anything.
    net::post(executor, [executor, settings = std::move(settings)]() mutable {
        // The executor is captured by value so the posted handler can spawn on it after the caller
        // has returned.
        runtime::spawn(executor, get_latest_wireguard_config(std::move(settings)));
    });
}

// GCC 12 false positive: Asio's awaitable frame new (aligned_alloc, inlined) and its delete (std::free) do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<bool> update_wireguard_config(std::string config_text, wireguard::WireguardSettings settings) {
    const std::string interface(constants::WIREGUARD_INTERFACE);
    log::info(LOG_TARGET, "Bringing down interface {}", interface);
    (void)co_await wireguard::bring_down_wireguard_interface(interface, settings.commands);

    // The interface stays down for this pause before the file is replaced.
    co_await runtime::sleep_for(settings.interface_down_pause);

    bool written = false;
    // Text that is not valid base64 leaves written false, yet the interface is still brought up
    // below with whatever file is on disk.
    if (auto decoded = base64::decode_standard(config_text); decoded) {
        auto path = settings.config_path;
        auto bytes = std::move(*decoded);
        // The job owns its own copies of the path and bytes, so it does not depend on this frame
        // while it runs on the blocking thread.
        auto job = [path = std::move(path), bytes = std::move(bytes)] {
            return wireguard::write_config_file(path, bytes).ok();
        };
        written = co_await runtime::run_blocking(std::move(job));
    }
    if (written) {
        log::info(LOG_TARGET, "Wireguard interface configuration file updated successfully");
    } else {
        log::error(LOG_TARGET, "Could not update local Wireguard interface configuration file");
    }

    log::info(LOG_TARGET, "Bringing up interface {}", interface);
    // Bringing the interface up is attempted even when the write failed, so the tunnel comes back
    // on the previous file.
    bool up = co_await wireguard::bring_up_wireguard_interface(interface, settings.commands);

    log::info(LOG_TARGET, "Ensuring packet forwarding is enabled");
    // Forwarding is always requested, and its outcome does not affect the return value.
    co_await wireguard::enable_packet_forwarding(settings.commands);

    // A written file with a failed wg-quick up, or an up interface after a failed write, both
    // return false.
    if (written && up) {
        log::info(LOG_TARGET, "Wireguard interface restarted successfully");
        co_return true;
    }
    log::error(LOG_TARGET, "Could not restart the local Wireguard interface");
    co_return false;
}
#pragma GCC diagnostic pop

}  // namespace tolvik::parts::cc
