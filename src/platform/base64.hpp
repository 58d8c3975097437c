#pragma once
// Base64 as the cloud and the Docker engine speak it: padded, and decoding accepts only
// the one canonical spelling of a byte string.

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace tolvik::base64 {

// The alphabet with "+" and "/", padding required, no whitespace, and no set bits left
// over in the last symbol. Errors name the offending byte and its offset.
Result<std::string> decode_standard(std::string_view text);

std::string encode_standard(std::string_view bytes);

// The alphabet with "-" and "_", still padded.
std::string encode_url_safe(std::string_view bytes);

}  // namespace tolvik::base64
