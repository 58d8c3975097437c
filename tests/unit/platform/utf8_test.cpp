#include "platform/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},           {"plain", true},         {"naïve ✓ 𝄞", true},   {"\xff", false},
        {"\xc0\xaf", false},  // overlong "/"
        {"\xed\xa0\x80", false},  // a surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ok\xe2\x82", false},  // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(tolvik::utf8::validate(c.bytes).ok(), c.valid) << c.bytes;
}
