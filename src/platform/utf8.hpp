#pragma once
// UTF-8 checks for text that comes from outside: command output and files.

#include <string>
#include <string_view>

namespace tolvik::platform::utf8 {

bool is_valid(std::string_view bytes);

// The bytes as text, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed part, as the Unicode standard recommends).
std::string to_text_lossy(std::string_view bytes);

// Strips white space (every code point Unicode counts as such) from both ends of valid text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolvik::platform::utf8
