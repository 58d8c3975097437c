#pragma once
// Texts inside the debug form of an error: a double-quoted literal with quotes,
// backslashes and control characters escaped, so no text can break the log line.

#include <string>
#include <string_view>

namespace tolvik::platform {

std::string debug_quoted(std::string_view text);

}  // namespace tolvik::platform
