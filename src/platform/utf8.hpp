#pragma once
// UTF-8 validation of bytes that arrive from outside.

#include "platform/result.hpp"

#include <string_view>

namespace tolvik::utf8 {

// Succeeds when `bytes` is well-formed UTF-8; otherwise says where the first bad sequence is.
Result<void> validate(std::string_view bytes);

}  // namespace tolvik::utf8
