/*
 * Sends a deployment's build reports to the cloud as authenticated POSTs with JSON bodies. Every
 * report goes through post, which reloads the agent configuration and builds the credential
 * headers before each send. The two status changes share change_build_status and differ only in
 * the StatusChange record that gives the endpoint and both log lines. A log line that is marked as
 * an error and accepted by the cloud is followed by a failed-status report for the same build.
 */
#include "parts/api/add_build_log.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"

namespace tolvik::parts::api::add_build_log {

namespace net = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::api::add_build_log";

// What tells the two status changes apart.
struct StatusChange {
    std::string_view path;
    std::string_view accepted_line;
    std::string_view refused_line;
};

constexpr StatusChange BUILD_FAILED{"/agent/authenticated/builds/set-status/failed",
                                    "Informed cloud of build deployment failure.",
                                    "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusChange BUILD_COMPLETED{"/agent/authenticated/builds/set-status/completed",
                                       "Informed cloud of build deployment completion.",
                                       "Could not inform cloud of build deployment completion; {}, {}."};

// A configuration failure is logged here and returned before any request is made; a transport
// failure from send is passed back without a log line.
net::awaitable<Result<platform::HttpResponse>> post(const ApiSettings& settings, std::string_view path,
                                                    std::string body) {
    platform::HttpClient http;
    auto config = config::AgentConfig::load(settings.config_file);
    if (!config) {
        log::error(LOG_TARGET, "Could not send to the cloud: {}", log::escaped(config.error()));
        co_return fail(std::move(config).error());
    }
    platform::HttpRequest request{.method = "POST",
                                  .url = settings.base_url + std::string(path),
                                  .headers = authenticated_headers(*config),
                                  .body = std::move(body)};
    co_return co_await http.send(std::move(request));
}

net::awaitable<Result<void>> change_build_status(const StatusChange& change, std::string build_id,
                                                 const ApiSettings& settings) {
    std::string body = json_body(json::write(BuildStatusChangeRequest{std::move(build_id)}));
    auto reply = co_await post(settings, change.path, std::move(body));
    if (!reply) co_return fail(std::move(reply).error());
    if (reply->status == 200) {
        log::info(LOG_TARGET, "{}", log::escaped(change.accepted_line));
    } else {
        // fmt::runtime is needed because refused_line is a member value, not a compile-time format
        // string.
        log::error(LOG_TARGET, fmt::runtime(change.refused_line), reply->status, log::escaped(reply->body));
    }
    // A refused status change still returns success, so callers cannot tell it apart from an
    // accepted one.
    co_return Result<void>{};
}

}  // namespace

net::awaitable<Result<void>> add_log_to_build_deployment(std::string build_id, std::string message, bool error,
                                                         ApiSettings settings) {
    // build_id is copied into the request because the original is still needed for the
    // failed-status report below.
    BuildLogRequest line{.build_id = build_id, .build_log_type = error ? "error" : "info",
                         .message = "[Agent] " + message};
    std::string body = json_body(json::write_ordered(line));
    auto reply = co_await post(settings, "/agent/authenticated/builds/add-log", std::move(body));
    if (!reply) co_return fail(std::move(reply).error());
    if (reply->status != 200) {
        // A refused error line does not mark the build failed.
        log::error(LOG_TARGET, "Could not inform cloud of build log message; {}, {}: {}", reply->status, log::escaped(reply->body),
                   log::escaped(message));
        co_return Result<void>{};
    }
    log::info(LOG_TARGET, "Informed cloud of build log message: {}", log::escaped(message));
    // The failed mark runs only after the error line is accepted, and its result is dropped, so a
    // failed mark still leaves this call successful.
    if (error) (void)co_await mark_build_deployment_as_failed(std::move(build_id), std::move(settings));
    co_return Result<void>{};
}

net::awaitable<Result<void>> mark_build_deployment_as_failed(std::string build_id, ApiSettings settings) {
    co_return co_await change_build_status(BUILD_FAILED, std::move(build_id), settings);
}

// The same flow as the failed mark, on the completed-status endpoint and with its own log lines.
net::awaitable<Result<void>> mark_build_deployment_as_completed(std::string build_id, ApiSettings settings) {
    co_return co_await change_build_status(BUILD_COMPLETED, std::move(build_id), settings);
}

}  // namespace tolvik::parts::api::add_build_log
