#pragma once
// The agent's client of the cloud's REST API. It is cheap and short-lived: every user
// builds one just before its requests, with a freshly loaded configuration whose agent ID
// and secret the requests then carry.

#include "parts/api/operating_system.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/system_info.hpp"
#include "platform/http_client.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::api {

// Only the login and the channel grants are limited in time.
inline constexpr std::chrono::milliseconds LOGIN_TIMEOUT = std::chrono::seconds(30);

// Where the login reads the device's facts; tests point these at fixtures.
struct DeviceFactSources {
    std::string uname_program = std::string(system_info::UNAME_PROGRAM);
    std::filesystem::path boot_dir = system_info::BOOT_DIR;
    std::filesystem::path ostype_file = OSTYPE_FILE;
};

// Where an `AgentApi` built on the spot finds the cloud, its configuration and the device.
struct ApiSettings {
    std::string base_url = std::string(constants::API_BASE_URL);
    std::filesystem::path config_file = config::AgentConfig::default_file();
    std::chrono::milliseconds login_timeout = LOGIN_TIMEOUT;
    DeviceFactSources device{};
};

// The login body; written with its keys sorted.
struct AuthorizeRequest {
    std::string agent_id;
    std::string agent_secret;
    std::string agent_version;
    std::string architecture;
    std::string device_info;
    std::string kernel_config;
    std::string operating_system;
};

struct CommandAndControlChannelResponse {
    std::string channel;  // the agent's consumer channel on the broker
    std::string token;    // the broker's access token for it
};

struct AuthorizeResponse {
    CommandAndControlChannelResponse command_and_control_channel;
};

// The cloud's explanation of a refused request.
struct AuthorizeError {
    std::string message;
};

struct DeviceProgram {
    std::string id;
    std::string name;
    bool hard_realtime = false;
};

struct GetDeviceProgramsResponse {
    std::vector<DeviceProgram> programs;
};

// "Content-Type" and "Accept" of every cloud request, then "Agent-Id" and "Agent-Secret"
// for those under "/agent/authenticated/".
platform::HttpHeaders authenticated_headers(const config::AgentConfig& config);

// A request body: compact JSON. A text that is not valid UTF-8 (the configuration file is
// not checked for it) goes out with replacement characters instead of failing the request.
std::string json_body(const nlohmann::json& body);
std::string json_body(const nlohmann::ordered_json& body);

class AgentApi {
public:
    AgentApi(config::AgentConfig config, ApiSettings settings = {});

    // Loads the configuration file the settings name; a missing or broken file ends the
    // process, one that cannot be read for another cause is the failure's text.
    static Result<AgentApi> load(ApiSettings settings = {});

    // The login. Nothing when it failed; failures are logged at debug only. An undetectable
    // or unsupported operating system or a missing agent ID or secret ends the process.
    boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize() const;

    // The programs the cloud assigns to this device; nothing (logged at error) on failure.
    boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;

    // Tells the cloud that the relay configuration it served is in place. The error is the
    // transfer's, or the refusal's when the status was not 200.
    boost::asio::awaitable<Result<void>> notify_relay_changes_completed() const;

private:
    config::AgentConfig config_;
    platform::HttpClient http_;
    ApiSettings settings_;
};

}  // namespace tolvik::parts::api

template <>
struct tolvik::json::Record<tolvik::parts::api::AuthorizeRequest> {
    using T = tolvik::parts::api::AuthorizeRequest;
    static constexpr std::string_view name = "AuthorizeRequest";
    static constexpr auto fields = std::make_tuple(
        tolvik::json::required("agentId", &T::agent_id), tolvik::json::required("agentSecret", &T::agent_secret),
        tolvik::json::required("agentVersion", &T::agent_version),
        tolvik::json::required("architecture", &T::architecture),
        tolvik::json::required("deviceInfo", &T::device_info),
        tolvik::json::required("kernelConfig", &T::kernel_config),
        tolvik::json::required("operatingSystem", &T::operating_system));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::CommandAndControlChannelResponse> {
    using T = tolvik::parts::api::CommandAndControlChannelResponse;
    static constexpr std::string_view name = "CommandAndControlChannelResponse";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("channel", &T::channel), tolvik::json::required("token", &T::token));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::AuthorizeResponse> {
    using T = tolvik::parts::api::AuthorizeResponse;
    static constexpr std::string_view name = "AuthorizeResponse";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("commandAndControlChannel", &T::command_and_control_channel));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::AuthorizeError> {
    using T = tolvik::parts::api::AuthorizeError;
    static constexpr std::string_view name = "AuthorizeError";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("message", &T::message));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::DeviceProgram> {
    using T = tolvik::parts::api::DeviceProgram;
    static constexpr std::string_view name = "DeviceProgram";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("id", &T::id), tolvik::json::required("name", &T::name),
                        tolvik::json::optional("hardRealtime", &T::hard_realtime));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::GetDeviceProgramsResponse> {
    using T = tolvik::parts::api::GetDeviceProgramsResponse;
    static constexpr std::string_view name = "GetDeviceProgramsResponse";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("programs", &T::programs));
};
