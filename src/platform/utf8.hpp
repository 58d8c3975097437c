#pragma once
// UTF-8 checks of bytes that arrive from outside: messages, command output and files.

#include "platform/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::utf8 {

// Decodes the well-formed sequence at `at` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). On failure no code point is given, and `length` is the size of
// the maximal ill-formed part (at least one byte).
std::optional<char32_t> decode(std::string_view bytes, std::size_t at, std::size_t& length);

// Succeeds when `bytes` is well-formed UTF-8; otherwise says where the first bad sequence is.
Result<void> validate(std::string_view bytes);

// The bytes as text, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed part, as the Unicode standard recommends).
std::string to_text_lossy(std::string_view bytes);

// Strips white space (every code point Unicode counts as such) from both ends of valid text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tolvik::utf8
