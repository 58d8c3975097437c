/*
 * Builds the agent's requests to the cloud: an unauthenticated login that reports device details,
 * and authenticated calls that list the device's programs and acknowledge relay changes. AgentApi
 * holds one loaded configuration together with its settings, and load returns an error without
 * building an object when the configuration file cannot be read. The free helpers serialise JSON
 * bodies and add the id and secret headers, and they are also used by requests built elsewhere. A
 * reply body is parsed only on status 200; any other status is logged and turns into an empty
 * optional or an error.
 */
#include "parts/api/api.hpp"

#include "parts/errors.hpp"
#include "platform/log.hpp"

namespace tolvik::parts::api {

namespace net = boost::asio;

using errors::ErrorCode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::api";

constexpr std::string_view ARCHITECTURE = "arm64";

// Both JSON headers go on every request built here, whether it is authenticated or not.
platform::HttpHeaders json_headers() { return {{"Content-Type", "application/json"}, {"Accept", "application/json"}}; }

}  // namespace

std::string json_body(const nlohmann::json& body) {
    // Compact output (indent -1); invalid UTF-8 inside strings is replaced instead of making dump
    // throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_body(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Adds the id and the secret on top of the JSON headers; the login request uses only the JSON
// headers, because its credentials travel in the body.
platform::HttpHeaders authenticated_headers(const config::AgentConfig& config) {
    auto headers = json_headers();
    headers.emplace_back("Agent-Id", config.get_agent_id());
    headers.emplace_back("Agent-Secret", config.get_agent_secret());
    return headers;
}

AgentApi::AgentApi(config::AgentConfig config, ApiSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

Result<AgentApi> AgentApi::load(ApiSettings settings) {
    auto config = config::AgentConfig::load(settings.config_file);
    if (!config) return fail(std::move(config).error());
    return AgentApi(std::move(*config), std::move(settings));
}

net::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
    std::string_view operating_system = get_operating_system_name(settings_.device.ostype_file);

    std::string device_info;
    std::string kernel_config;
    // Device details are best effort. A uname failure leaves both device_info and kernel_config
    // empty, and a kernel-config failure leaves only kernel_config empty. Each failure is logged
    // at debug level, and the login still goes ahead.
    auto uname = co_await system_info::get_uname_info(settings_.device.uname_program);
    if (!uname) {
        log::debug(LOG_TARGET, "Error fetching uname info: {}", uname.error());
    } else {
        device_info = uname->identification;
        // The kernel config is looked up by the release that uname reported, so it can only be
        // found when uname succeeds.
        auto config_text = system_info::get_kernel_config(uname->release, settings_.device.boot_dir);
        if (!config_text) {
            log::debug(LOG_TARGET, "{}", config_text.error());
        } else {
            kernel_config = std::move(*config_text);
        }
    }

    platform::HttpRequest request{.method = "POST", .url = settings_.base_url + "/agent/authenticate",
                                  .headers = json_headers()};
    AuthorizeRequest body{.agent_id = config_.get_agent_id(),
                          .agent_secret = config_.get_agent_secret(),
                          .agent_version = std::string(constants::AGENT_VERSION),
                          .architecture = std::string(ARCHITECTURE),
                          .device_info = std::move(device_info),
                          .kernel_config = std::move(kernel_config),
                          .operating_system = std::string(operating_system)};
    request.body = json_body(json::write(body));
    // Only the login sets a timeout here, taken from login_timeout; the other requests in this
    // file set none.
    request.timeout = settings_.login_timeout;

    auto reply = co_await http_.send(std::move(request));
    // A login that got no reply at all is the caller's to notice; it is not logged.
    if (!reply) co_return std::nullopt;

    // Every failure path returns nullopt, so the caller gets the same empty result for a transport
    // error, a bad body, a 401 or any other status.
    if (reply->status == 200) {
        auto response = json::read<AuthorizeResponse>(reply->body);
        if (!response) {
            log::debug(LOG_TARGET, "Error: {}", log::escaped(response.error()));
            co_return std::nullopt;
        }
        co_return std::move(*response);
    }
    if (reply->status == 401) {
        auto refusal = json::read<AuthorizeError>(reply->body);
        // When the 401 body does not parse, the parse error is logged in place of the server's
        // message.
        log::debug(LOG_TARGET, "Error: {}", log::escaped(refusal ? refusal->message : refusal.error()));
        co_return std::nullopt;
    }
    log::debug(LOG_TARGET, "Error: {}, {}. Dest: {}", reply->status,
               errors::message(ErrorCode::UnknownAuthenticationError), settings_.base_url);
    co_return std::nullopt;
}

net::awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
    platform::HttpRequest request{.method = "GET",
                                  .url = settings_.base_url + "/agent/authenticated/programs",
                                  .headers = authenticated_headers(config_)};
    // Uses the same status handling as authorize, but logs at error level, and a missing reply is
    // logged as well.
    auto reply = co_await http_.send(std::move(request));
    if (!reply) {
        log::error(LOG_TARGET, "Error: {}", errors::message(ErrorCode::UnknownAuthenticationError));
        co_return std::nullopt;
    }
    if (reply->status == 200) {
        auto response = json::read<GetDeviceProgramsResponse>(reply->body);
        if (!response) {
            log::error(LOG_TARGET, "Error: {}", log::escaped(response.error()));
            co_return std::nullopt;
        }
        // Only the programs list is taken from the parsed response; the rest is dropped.
        co_return std::move(response->programs);
    }
    if (reply->status == 401) {
        auto refusal = json::read<AuthorizeError>(reply->body);
        log::error(LOG_TARGET, "Error: {}", log::escaped(refusal ? refusal->message : refusal.error()));
        co_return std::nullopt;
    }
    log::error(LOG_TARGET, "Error: {}", errors::message(ErrorCode::UnknownAuthenticationError));
    co_return std::nullopt;
}

net::awaitable<Result<void>> AgentApi::notify_relay_changes_completed() const {
    platform::HttpRequest request{
        .method = "POST",
        .url = settings_.base_url + "/agent/authenticated/relays/notify-associated-relay-changes-are-completed",
        .headers = authenticated_headers(config_)};
    auto reply = co_await http_.send(std::move(request));
    if (!reply) co_return fail(std::move(reply).error());
    // Any status other than 200 becomes an error with a fixed text; the reply body is neither
    // logged nor returned.
    if (reply->status != 200) {
        log::error(LOG_TARGET, "{}", errors::message(ErrorCode::UnknownAuthenticationError));
        co_return fail("Could not notify API of completion of relay changes");
    }
    log::info(LOG_TARGET, "Informed cloud that the latest relay configuration requests have been met.");
    co_return Result<void>{};
}

}  // namespace tolvik::parts::api
