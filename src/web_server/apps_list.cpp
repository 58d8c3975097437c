/*
 * Builds the JSON list of the device's apps. It asks the container engine for the running
 * containers, turns each container's labels into an app tile, and pairs the tiles with the device
 * name from the agent's config file. A budget caps how many engine connections apps lists hold at
 * once; a request that finds none free fails at once, marked busy, instead of waiting. The Record
 * specialisations tell the JSON layer which engine fields to read and which keys to write for each
 * tile.
 */
#include "web_server/apps_list.hpp"

#include "parts/config.hpp"
#include "platform/debug_quoted.hpp"
#include "platform/docker_client.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "web_server/budget.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace tolvik::web_server::detail {

// One entry of the engine's container list, as far as the apps list reads it.
struct ListedApp {
    // Both fields are optional, so an entry lacking Names or Labels still parses instead of
    // failing the whole list; missing Labels makes app_tiles skip that container.
    std::optional<std::vector<std::string>> names;
    std::optional<Labels> labels;
};

}  // namespace tolvik::web_server::detail

template <>
struct tolvik::json::Record<tolvik::web_server::detail::ListedApp> {
    using T = tolvik::web_server::detail::ListedApp;
    static constexpr std::string_view name = "ListedApp";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::optional("Names", &T::names), tolvik::json::optional("Labels", &T::labels));
};

template <>
struct tolvik::json::Record<tolvik::web_server::AppInfo> {
    using T = tolvik::web_server::AppInfo;
    static constexpr std::string_view name = "AppInfo";
    // Every tile is written with all four keys; isVisible is reported as a flag, not used to leave
    // tiles out.
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("appUrl", &T::app_url), tolvik::json::required("isVisible", &T::is_visible),
                        tolvik::json::required("name", &T::name), tolvik::json::required("appIcon", &T::app_icon));
};

namespace tolvik::web_server {

namespace net = boost::asio;
using detail::ListedApp;
using platform::DockerMethod;
using platform::DockerRequest;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::web_server";

// Returns a copy, so the result outlives labels; a missing key gives nullopt, which callers tell
// apart from an empty value.
std::optional<std::string> label(const Labels& labels, std::string_view name) {
    auto found = labels.find(std::string(name));
    if (found == labels.end()) return std::nullopt;
    return found->second;
}

// Log text, e.g. absent, [] for no names, or two debug_quoted names joined by ", " inside
// brackets; the size check skips the separator before the first entry.
std::string debug_names(const std::optional<std::vector<std::string>>& names) {
    if (!names) return "absent";
    std::string out = "[";
    for (const auto& name : *names) {
        if (out.size() > 1) out += ", ";
        out += platform::debug_quoted(name);
    }
    return out + "]";
}

std::string debug_labels(const Labels& labels) {
    std::string out = "{";
    for (const auto& [name, value] : labels) {
        if (out.size() > 1) out += ", ";
        out += platform::debug_quoted(name) + ": " + platform::debug_quoted(value);
    }
    return out + "}";
}

// Initialised once, on the first call, and shared by every apps-list request after it.
Budget& apps_engine_sockets() {
    static const auto budget = Budget::create(MAX_APPS_ENGINE_SOCKETS);
    return *budget;
}

// The running containers only (all = false), in the engine's order.
net::awaitable<Result<std::vector<ListedApp>>> list_running_containers() {
    const auto docker = platform::DockerClient::connect_with_local_defaults();
    // all=false limits the list to running containers, size=false spares the engine computing
    // sizes, and filters is an empty JSON object.
    const DockerRequest request{
        DockerMethod::Get, {"containers", "json"}, {{"all", "false"}, {"size", "false"}, {"filters", "{}"}}, {}, {}};
    auto reply = co_await docker.send(request);
    if (!reply) co_return fail("Failed to list containers: " + reply.error().text());
    auto listed = json::read<std::vector<ListedApp>>(reply->body);
    if (!listed) co_return fail("Failed to list containers: " + platform::DockerError::json(listed.error()).text());
    co_return std::move(*listed);
}

// A container without labels, or without the app URL or visibility label, is logged and left out;
// the rest keep the engine's order.
std::vector<AppInfo> app_tiles(const std::vector<ListedApp>& containers) {
    std::vector<AppInfo> tiles;
    for (const auto& container : containers) {
        if (!container.labels) {
            log::error(LOG_TARGET, "Container skipped (no labels): {}", debug_names(container.names));
            continue;
        }
        auto app = parse_app_labels(*container.labels);
        if (!app) {
            log::error(LOG_TARGET, "Container skipped due to missing required labels: {}",
                       debug_labels(*container.labels));
            continue;
        }
        tiles.push_back(std::move(*app));
    }
    return tiles;
}

// The config file is loaded on every request; a missing device_name falls back to
// DEFAULT_DEVICE_NAME, but a file that fails to load fails the request.
Result<std::string> device_name(const std::filesystem::path& config_file) {
    auto config = parts::config::AgentConfig::load(config_file);
    if (!config) return fail(std::move(config).error());
    return config->get_text("device_name").value_or(std::string(DEFAULT_DEVICE_NAME));
}

}  // namespace

// Only the URL and visibility labels are required. Visibility is true only for the exact text
// "true", so "True" or "1" means hidden; name and icon fall back to defaults.
std::optional<AppInfo> parse_app_labels(const Labels& labels) {
    auto app_url = label(labels, LABEL_APP_URL);
    if (!app_url) return std::nullopt;
    auto is_visible = label(labels, LABEL_IS_VISIBLE);
    if (!is_visible) return std::nullopt;
    return AppInfo{.app_url = std::move(*app_url),
                   .is_visible = *is_visible == "true",
                   .name = label(labels, LABEL_APP_NAME).value_or(std::string(DEFAULT_APP_NAME)),
                   .app_icon = label(labels, LABEL_APP_ICON).value_or(std::string(DEFAULT_APP_ICON))};
}

net::awaitable<Result<std::string, AppsListError>> get_visible_apps_json(std::filesystem::path config_file) {
    // try_take never waits: with every place taken, the request fails at once with busy set.
    std::optional<Budget::Place> engine_socket = apps_engine_sockets().try_take();
    if (!engine_socket) co_return fail(AppsListError{.text = "every engine connection for apps lists is in use", .busy = true});
    auto containers = co_await list_running_containers();
    // The place is returned as soon as the engine call ends, so building tiles and loading the
    // config file hold no engine connection.
    engine_socket.reset();
    if (!containers) co_return fail(AppsListError{.text = std::move(containers).error()});
    auto tiles = app_tiles(*containers);
    auto name = device_name(config_file);
    if (!name) co_return fail(AppsListError{.text = std::move(name).error()});
    // Shape: {"apps": {"deviceName": name, "list": [tiles]}}.
    const nlohmann::json reply{{"apps", {{"deviceName", std::move(*name)}, {"list", json::write(tiles)}}}};
    // dump throws on text that is not valid UTF-8, such as a label or device name; that exception
    // becomes an error result here instead of leaving the coroutine.
    try {
        co_return reply.dump();
    } catch (const nlohmann::json::exception& e) {
        co_return fail(AppsListError{.text = std::string("Failed to serialize app info: ") + e.what()});
    }
}

}  // namespace tolvik::web_server
