#pragma once
// Which reply a request gets, decided on its path alone, and the replies that need nothing
// but the embedded UI tree or the connection mode.

#include "parts/cc/cc_global.hpp"
#include "platform/embedded_files.hpp"
#include "web_server/reply.hpp"

#include <string>
#include <string_view>

namespace tolvik::web_server {

// The path of a request target without its query: an absolute target ("http://host/x")
// gives its path, or "/" when that is empty; the asterisk form gives "*" and the authority
// form ("host:80") the empty path.
std::string request_path(std::string_view target);

enum class Route { State, Apps, Index, File };

// Exact, case-sensitive: "/state", "/apps" and "/" have replies of their own; every other
// path, the empty one included, asks for a file.
Route route_for(std::string_view path);

// {"state":"online"} or {"state":"offline"}, without Content-Type.
Reply state_reply(parts::cc::cc_global::ConnectionMode mode);

// "index.html" as text, without Content-Type; a 500 when the tree lacks it.
Reply index_reply(const platform::embedded_files::Dir& tree);

// The file the path names (less one leading "/"), typed by the path's extension; a 404
// when there is none. Nothing is percent-decoded.
Reply file_reply(const platform::embedded_files::Dir& tree, std::string_view path);

}  // namespace tolvik::web_server
