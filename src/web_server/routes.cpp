/*
 * Maps a request target to a path, picks a route on that path, and builds the replies that come
 * from the embedded UI tree or the connection mode. File and index replies view the embedded bytes
 * where they can, so most answers copy nothing.
 */
#include "web_server/routes.hpp"

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "web_server/content_type.hpp"

#include <nlohmann/json.hpp>

namespace tolvik::web_server {

using parts::cc::cc_global::ConnectionMode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::web_server";
constexpr std::string_view INDEX_FILE = "index.html";
constexpr std::string_view SCHEME_SEPARATOR = "://";

// Cuts at the first '?' or '#', so "/a?b#c" gives "/a"; with neither, find_first_of returns npos
// and substr keeps the whole target.
std::string_view without_query(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

}  // namespace

std::string request_path(std::string_view target) {
    if (target.starts_with('/') || target == "*") return std::string(without_query(target));
    const auto scheme_end = target.find(SCHEME_SEPARATOR);
    // A target without "://", such as the authority form "host:80", or with nothing before it,
    // yields the empty path.
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    const auto rest = without_query(target.substr(scheme_end + SCHEME_SEPARATOR.size()));
    const auto path_begin = rest.find('/');
    return path_begin == std::string_view::npos ? "/" : std::string(rest.substr(path_begin));
}

Route route_for(std::string_view path) {
    // Of the paths of at most one character, only "/" is the index; "", "*" and "a" ask for files.
    if (path.size() > 1) {
        if (path == "/state") return Route::State;
        if (path == "/apps") return Route::Apps;
        return Route::File;
    }
    return path == "/" ? Route::Index : Route::File;
}

Reply state_reply(ConnectionMode mode) {
    const nlohmann::json body{{"state", mode == ConnectionMode::Online ? "online" : "offline"}};
    return Reply{.status = 200, .content_type = std::nullopt, .body = body.dump()};
}

Reply index_reply(const platform::embedded_files::Dir& tree) {
    const auto* index = platform::embedded_files::find_file(tree, INDEX_FILE);
    if (!index) {
        log::error(LOG_TARGET, "Error reading index.html");
        return Reply{.status = 500, .content_type = std::nullopt, .body = Body::fixed("Internal Server Error")};
    }
    // Served as it is stored unless it is not UTF-8: only then does it take a copy of its own.
    Body body = utf8::validate(index->contents).ok() ? Body::fixed(index->contents)
                                                     : Body(utf8::to_text_lossy(index->contents));
    return Reply{.status = 200, .content_type = std::nullopt, .body = std::move(body)};
}

Reply file_reply(const platform::embedded_files::Dir& tree, std::string_view path) {
    const auto key = path.starts_with('/') ? path.substr(1) : path;
    const auto* file = platform::embedded_files::find_file(tree, key);
    if (!file) {
        log::error(LOG_TARGET, "File not found: {}", log::escaped(path));
        return Reply{.status = 404, .content_type = std::nullopt, .body = Body::fixed("Not Found")};
    }
    return Reply{.status = 200, .content_type = std::string(content_type_for(path)), .body = Body::fixed(file->contents)};
}

}  // namespace tolvik::web_server
