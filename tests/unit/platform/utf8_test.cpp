#include "platform/utf8.hpp"

#include <gtest/gtest.h>

using namespace tolvik::platform;

TEST(Utf8, LossyTextReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string bytes, text;
    };
    const std::string R = "\xEF\xBF\xBD";
    for (const auto& [bytes, text] : std::vector<Case>{
             {"plain\n", "plain\n"},
             {"caf\xC3\xA9", "caf\xC3\xA9"},
             {"a\xFF" "b", "a" + R + "b"},
             {"\xE2\x82", R},                    // a truncated three-byte sequence is one part
             {"\xE2\x82" "x", R + "x"},
             {"\xED\xA0\x80", R + R + R},       // a surrogate: the lead cannot start it
             {"\xC0\xAF", R + R},               // an overlong form
             {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
         }) {
        EXPECT_EQ(utf8::to_text_lossy(bytes), text) << testing::PrintToString(bytes);
        EXPECT_EQ(utf8::is_valid(bytes), bytes == text) << testing::PrintToString(bytes);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceFromBothEnds) {
    EXPECT_EQ(utf8::trim_white_space(" \t6.1.0\n"), "6.1.0");
    EXPECT_EQ(utf8::trim_white_space("\xE2\x80\xA8x y\xC2\x85"), "x y");
    EXPECT_EQ(utf8::trim_white_space("\xC3\xA9"), "\xC3\xA9");  // a non-space that ends in a continuation byte
    EXPECT_EQ(utf8::trim_white_space(" \n "), "");
}
