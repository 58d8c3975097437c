#pragma once
// One answer of the device-screen service, the same for HTTP/1 and HTTP/2: a status, at
// most one header of our own and the body.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvik::web_server {

// A body's bytes: text of its own, or a view of bytes that live as long as the process (the
// embedded UI files, the fixed texts), which every answer under way shares without a copy.
class Body {
public:
    Body() = default;
    Body(std::string text) : own_(std::move(text)) {}
    Body(const char* text) : own_(text) {}

    static Body fixed(std::string_view bytes) {
        Body body;
        body.fixed_ = bytes;
        body.is_fixed_ = true;
        return body;
    }

    std::string_view view() const { return is_fixed_ ? fixed_ : std::string_view(own_); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }

    friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
    friend std::ostream& operator<<(std::ostream& out, const Body& body) { return out << body.view(); }

private:
    std::string own_;
    std::string_view fixed_;
    bool is_fixed_ = false;
};

struct Reply {
    unsigned status = 200;
    std::optional<std::string> content_type;
    Body body;

    bool operator==(const Reply&) const = default;
};

// The reply as it may go out: one whose header value could not be sent (a control
// character in it) becomes a 200 without Content-Type saying "Failed to build response".
Reply checked(Reply reply);

}  // namespace tolvik::web_server
