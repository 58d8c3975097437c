#pragma once
// The Content-Type of a UI file, chosen by the extension of the path it was asked for.

#include <string_view>

namespace tolvik::web_server {

// The text after the request path's last "." (case-sensitive): "/app.js" is JavaScript,
// "/index.html/" is not HTML. Unknown extensions are plain bytes.
std::string_view content_type_for(std::string_view request_path);

}  // namespace tolvik::web_server
