#pragma once
// One answer of the device-screen service, the same for HTTP/1 and HTTP/2: a status, at
// most one header of our own and the body.

#include <optional>
#include <string>

namespace tolvik::web_server {

struct Reply {
    unsigned status = 200;
    std::optional<std::string> content_type;
    std::string body;

    bool operator==(const Reply&) const = default;
};

// The reply as it may go out: one whose header value could not be sent (a control
// character in it) becomes a 200 without Content-Type saying "Failed to build response".
Reply checked(Reply reply);

}  // namespace tolvik::web_server
