/*
 * Wraps a text in double quotes and escapes it byte by byte, so quotes, backslashes and control
 * bytes cannot end or split the log line it goes into.
 */
#include "platform/debug_quoted.hpp"

#include <fmt/format.h>

namespace tolvik::platform {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace tolvik::platform
