#pragma once
// The cloud link: a WireGuard tunnel whose wg-quick configuration the cloud serves. Each
// update reports the routing table, fetches the configuration, restarts the interface
// with it and, when that worked, tells the cloud the relay change is in place. An update
// is a one-shot task of its own that takes none of the command side's locks.

#include "parts/api/api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/constants.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::parts::cc::wireguard {

// The interface stays down this long before the new file goes in.
inline constexpr std::chrono::milliseconds INTERFACE_DOWN_PAUSE{5000};

inline constexpr std::string_view SUDO_PROGRAM = "sudo";
inline constexpr std::string_view LOCAL_STATE_PATH = "/agent/authenticated/local-state";
inline constexpr std::string_view CLOUD_LINK_CONFIG_PATH = "/agent/authenticated/cloud-link/config";

// The device's wall-clock time in its own time zone.
using LocalClock = std::function<std::tm()>;
std::tm device_local_time();

// 05:00:00 to 05:02:59 local time: an update that starts then does nothing at all.
bool in_quiet_window(const std::tm& local);

// The outside programs; "wg-quick" and "sysctl" always go through sudo.
struct Commands {
    std::string ip_program{api::get_local_state::IP_PROGRAM};
    std::string sudo_program{SUDO_PROGRAM};
};

struct WireguardSettings {
    api::ApiSettings api{};
    std::filesystem::path config_path{constants::WIREGUARD_CONFIG_PATH};
    std::chrono::milliseconds interface_down_pause = INTERFACE_DOWN_PAUSE;
    LocalClock local_time = device_local_time;
    Commands commands{};
};

struct CloudLinkGetWireguardConfigResponse {
    std::string wireguard_config_file;  // standard base64 of the whole wg-quick file
};

// Sends the routing table to the cloud; every failure is logged and dropped.
boost::asio::awaitable<void> api_req_push_local_state_to_cloud(WireguardSettings settings = {});

// The base64 configuration text, or nothing (logged) when it could not be had.
boost::asio::awaitable<std::optional<std::string>> api_req_get_wireguard_config(WireguardSettings settings = {});

// True when the interface existed and "wg-quick down" took it down.
boost::asio::awaitable<bool> bring_down_wireguard_interface(std::string interface, Commands commands = {});

// True when "wg-quick up" brought the interface up.
boost::asio::awaitable<bool> bring_up_wireguard_interface(std::string interface, Commands commands = {});

// Asks the kernel to forward IPv4 packets; the outcome is only logged.
boost::asio::awaitable<void> enable_packet_forwarding(Commands commands = {});

// Replaces the file's content with `bytes`, readable and writable by its owner only. The
// directory must exist; readers see the old file or the new one, never a part.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvik::parts::cc::wireguard

namespace tolvik::parts::cc {

// The tunnel update; spawned detached, by the online check and on the cloud's request.
boost::asio::awaitable<void> get_latest_wireguard_config(wireguard::WireguardSettings settings = {});

// The "wireguard:let-latest-config" message: starts an update and returns at once.
void handle_request_to_get_latest_wireguard_config(boost::asio::any_io_executor executor,
                                                   wireguard::WireguardSettings settings = {});

// Restarts the interface with the given base64 configuration; true only when the file was
// written and the interface came up.
boost::asio::awaitable<bool> update_wireguard_config(std::string config_text,
                                                     wireguard::WireguardSettings settings = {});

}  // namespace tolvik::parts::cc

template <>
struct tolvik::json::Record<tolvik::parts::cc::wireguard::CloudLinkGetWireguardConfigResponse> {
    using T = tolvik::parts::cc::wireguard::CloudLinkGetWireguardConfigResponse;
    static constexpr std::string_view name = "CloudLinkGetWireguardConfigResponse";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("wireguardConfigFile", &T::wireguard_config_file));
};
