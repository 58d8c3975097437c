/*
 * Maps a request path's extension to a Content-Type through a linear search of a fixed table,
 * falling back to plain bytes.
 */
#include "web_server/content_type.hpp"

#include <array>
#include <utility>

namespace tolvik::web_server {

namespace {

constexpr std::string_view DEFAULT_CONTENT_TYPE = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CONTENT_TYPES = {{
    {"js", "application/javascript"},
    {"css", "text/css"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"html", "text/html"},
    {"json", "application/json"},
}};

}  // namespace

std::string_view content_type_for(std::string_view request_path) {
    const auto dot = request_path.rfind('.');
    // With no dot, the whole path is compared. In "/index.html/" the extension is "html/", which
    // matches nothing, so the default is returned.
    const auto extension = dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
    for (const auto& [known, content_type] : CONTENT_TYPES) {
        if (extension == known) return content_type;
    }
    return DEFAULT_CONTENT_TYPE;
}

}  // namespace tolvik::web_server
