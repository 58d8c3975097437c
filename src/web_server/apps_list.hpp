#pragma once
// The "/apps" reply: one tile per running container that carries the agent's app labels,
// and the device's display name. Built afresh on every call from the Docker engine's list
// and the configuration file; nothing is kept between calls.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolvik::web_server {

inline constexpr std::string_view LABEL_APP_URL = "zqv.app.appUrl";
inline constexpr std::string_view LABEL_IS_VISIBLE = "zqv.app.isVisible";
inline constexpr std::string_view LABEL_APP_NAME = "zqv.app.appName";
inline constexpr std::string_view LABEL_APP_ICON = "zqv.app.appIcon";

inline constexpr std::string_view DEFAULT_APP_NAME = "Unnamed";
inline constexpr std::string_view DEFAULT_APP_ICON = "none";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Brenvik";

// Engine connections that apps lists may hold at once, for the whole agent: each list holds
// one for up to the engine's reply time, and the rest of the agent needs its descriptors.
inline constexpr std::size_t MAX_APPS_ENGINE_SOCKETS = 16;

struct AppInfo {
    std::string app_url;
    bool is_visible = false;
    std::string name;
    std::string app_icon;

    bool operator==(const AppInfo&) const = default;
};

using Labels = std::map<std::string, std::string>;

// The tile a container's labels describe; nothing when the URL or the visibility label is
// missing. Only the exact value "true" makes a tile visible.
std::optional<AppInfo> parse_app_labels(const Labels& labels);

// Why a list was not built: a failure with its text, or `busy` when every engine connection
// that apps lists may hold is in use (the list was not tried).
struct AppsListError {
    std::string text;
    bool busy = false;
};

// The reply's JSON text, or why it could not be built. Containers without the labels are
// skipped and logged. A configuration file that is missing or malformed ends the process;
// one that cannot be read for another cause fails this list.
boost::asio::awaitable<Result<std::string, AppsListError>> get_visible_apps_json(std::filesystem::path config_file);

}  // namespace tolvik::web_server
