// Strict base64: whatever decodes is the one canonical spelling of its bytes.
#include "platform/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = tolvik::base64::decode_standard(text);
    // Decoded input must equal the re-encoding of its bytes, so no second spelling is accepted.
    if (decoded && tolvik::base64::encode_standard(*decoded) != text) std::abort();
    auto encoded = tolvik::base64::encode_standard(text);
    auto back = tolvik::base64::decode_standard(encoded);
    // Arbitrary bytes must survive a standard encode and decode unchanged.
    if (!back || *back != text) std::abort();
    // The URL-alphabet encoder is only exercised; its result is not checked.
    tolvik::base64::encode_url_safe(text);
    return 0;
}
