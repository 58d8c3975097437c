/*
 * Checks a base64 codec that always pads its output, in both the standard and URL-safe alphabets.
 * Its decoder reads only the standard alphabet, accepts only canonical padded input and reports
 * the first fault with a fixed message.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

namespace base64 = tolvik::base64;

TEST(Base64, EncodesPaddedInBothAlphabets) {
    struct Case {
        std::string bytes, standard, url_safe;
    };
    const Case cases[] = {
        {"", "", ""},
        {"A", "QQ==", "QQ=="},
        {"AB", "QUI=", "QUI="},
        {"ABC", "QUJD", "QUJD"},
        {"ABCD", "QUJDRA==", "QUJDRA=="},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA=="},
        {R"({"username":"u","password":"p?>"})", "eyV9l8NdniMyCHE8EhUbQMQuBRCap94uDEB5BdS/SsE1",
         "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InA_PiJ9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64::encode_standard(c.bytes), c.standard);
        EXPECT_EQ(base64::encode_url_safe(c.bytes), c.url_safe);
        auto decoded = base64::decode_standard(c.standard);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, DecodesEveryByteValueBackToItself) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0, 85, 170 and 255 leave remainders 0, 1, 2 and 0 mod 3, so every padding shape is
    // round-tripped.
    for (std::size_t length = 0; length <= all.size(); length += 85) {
        auto bytes = all.substr(0, length);
        auto decoded = base64::decode_standard(base64::encode_standard(bytes));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, DecodingRefusesAllButTheCanonicalPaddedForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"QUJ-", "Invalid byte 45, offset 3."},
        {"QUJ_", "Invalid byte 95, offset 3."},
        {"QU JD", "Invalid byte 32, offset 2."},
        {"QUJD\n", "Invalid byte 10, offset 4."},
        {"QQ==QQ==", "Invalid byte 61, offset 2."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"QQ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUI==", "Invalid padding"},
        {"QUJD=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Q", "Invalid input length"},
        {"Q===", "Invalid input length"},
        {"QUJDR", "Invalid input length"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto decoded = base64::decode_standard(text);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), error);
    }
}

}  // namespace
