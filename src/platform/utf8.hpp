#pragma once
// UTF-8 checks of bytes that arrive from outside: messages, command output and files.

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace tolvik::utf8 {

// Succeeds when `bytes` is well-formed UTF-8; otherwise says where the first bad sequence is.
Result<void> validate(std::string_view bytes);

// The bytes as text, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed part, as the Unicode standard recommends).
std::string to_text_lossy(std::string_view bytes);

// Strips white space (every code point Unicode counts as such) from both ends of valid text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolvik::utf8
