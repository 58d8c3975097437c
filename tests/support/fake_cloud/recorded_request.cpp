/*
 * Case-insensitive header lookup on a recorded request, returning the first match in headers.
 */
#include "support/fake_cloud/fake_cloud.hpp"

#include <algorithm>
#include <cctype>

namespace tolvik::test {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto same = [](std::string_view a, std::string_view b) {
        // The unsigned char parameters keep tolower defined for bytes above 0x7f, and
        // ranges::equal is false when the lengths differ.
        return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
    };
    for (const auto& [key, value] : headers) {
        if (same(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace tolvik::test
