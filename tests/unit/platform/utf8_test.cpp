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

TEST(Utf8, LossyTextReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string bytes, text;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& [bytes, text] : std::vector<Case>{
             {"plain\n", "plain\n"},
             {"caf\xC3\xA9", "caf\xC3\xA9"},
             {"a\xFF" "b", "a" + R + "b"},
             {"\xE2\x82", R},  // a truncated three-byte sequence is one part
             {"\xE2\x82" "x", R + "x"},
             {"\xED\xA0\x80", R + R + R},        // a surrogate: the lead cannot start it
             {"\xC0\xAF", R + R},                // an overlong form
             {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
         }) {
        EXPECT_EQ(tolvik::utf8::to_text_lossy(bytes), text) << testing::PrintToString(bytes);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceFromBothEnds) {
    using tolvik::utf8::trim_white_space;
    EXPECT_EQ(trim_white_space(" \t6.1.0\n"), "6.1.0");
    EXPECT_EQ(trim_white_space("\xE2\x80\xA8x y\xC2\x85"), "x y");
    EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");  // a non-space that ends in a continuation byte
    EXPECT_EQ(trim_white_space(" \n "), "");
}
