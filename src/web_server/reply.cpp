/*
 * Checks a reply before it goes out: a Content-Type with a control byte (below 0x20 other than
 * tab, or 0x7f) replaces the whole reply with a fixed 200 failure text and no header. Bytes from
 * 0x80 up pass, so UTF-8 sequences are kept.
 */
#include "web_server/reply.hpp"

#include <algorithm>

namespace tolvik::web_server {

namespace {

constexpr std::string_view FAILED_TO_BUILD = "Failed to build response";

// Visible ASCII, blanks and tabs, and bytes of UTF-8 sequences.
bool valid_header_value(const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
    });
}

}  // namespace

Reply checked(Reply reply) {
    if (reply.content_type && !valid_header_value(*reply.content_type)) {
        return Reply{.status = 200, .content_type = std::nullopt, .body = Body::fixed(FAILED_TO_BUILD)};
    }
    return reply;
}

}  // namespace tolvik::web_server
