// PROGRAM_LOG frames: what the cloud decodes from them.

#include "parts/cc/program_logs/log_frames.hpp"
#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace tolvik::parts::cc::program_logs {
namespace {

// The inner record's text, as the cloud would read it back out of the frame.
std::string inner_of(const nlohmann::json& payload) {
    // The outer object must hold exactly one key, payload, whose value is standard base64 of the
    // inner record. A decoding failure is reported and yields an empty string, so the caller's
    // comparison fails instead of crashing.
    EXPECT_EQ(payload.size(), 1u);
    auto decoded = base64::decode_standard(payload.at("payload").get<std::string>());
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : std::string();
}

// createdAt is whole seconds since the epoch times 10^9 plus the fraction, so 1714564800 s and
// .123456789 give 1714564800123456789. The +02:00 time names the same instant. Half a second
// before the epoch gives -500000000. 2262-04-11T23:47:16.854775807Z is the int64 maximum, and one
// nanosecond more, or the year 2300, is written as null rather than refused.
TEST(CreatePayload, InnerRecordHoldsBodyThenCreatedAtInNanoseconds) {
    struct Case {
        std::string text, time, inner;
    };
    std::vector<Case> cases{
        {"hello", "2024-05-01T12:00:00.123456789Z", R"({"body":"hello","createdAt":1714564800123456789})"},
        {"hello", "2024-05-01T14:00:00.123456789+02:00", R"({"body":"hello","createdAt":1714564800123456789})"},
        {"say \"hi\"\nthen\\go", "1970-01-01T00:00:00Z", R"({"body":"say \"hi\"\nthen\\go","createdAt":0})"},
        {"old", "1969-12-31T23:59:59.5Z", R"({"body":"old","createdAt":-500000000})"},
        {"far", "2300-01-01T00:00:00Z", R"({"body":"far","createdAt":null})"},
        {"edge", "2262-04-11T23:47:16.854775807Z", R"({"body":"edge","createdAt":9223372036854775807})"},
        {"past edge", "2262-04-11T23:47:16.854775808Z", R"({"body":"past edge","createdAt":null})"},
        {"ünï", "2024-05-01T12:00:00Z", "{\"body\":\"ünï\",\"createdAt\":1714564800000000000}"},
    };
    for (const auto& c : cases) {
        auto payload = create_payload(c.text, c.time);
        ASSERT_TRUE(payload) << c.time;
        EXPECT_EQ(inner_of(*payload), c.inner) << c.time;
    }
}

// A date alone, a time without an offset, free text or an empty string is refused rather than
// guessed.
TEST(CreatePayload, RefusesALineTimeThatIsNotRfc3339) {
    for (const char* time : {"", "2024-05-01", "2024-05-01T12:00:00", "yesterday"}) {
        EXPECT_FALSE(create_payload("x", time)) << time;
    }
}

TEST(MakeLogFrame, IsTheCompactOuterObjectWithTheLineTimeBesideIt) {
    auto frame = make_log_frame("hello", "2024-05-01T12:00:00Z");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->text, R"({"payload":")" +
                               base64::encode_standard(R"({"body":"hello","createdAt":1714564800000000000})") + "\"}");
    EXPECT_EQ(frame->line_time, "2024-05-01T12:00:00Z");
    // Bytes that are not UTF-8 do not fail the frame.
    auto broken = make_log_frame("a\xff" "b", "2024-05-01T12:00:00Z");
    ASSERT_TRUE(broken);
    // A byte that is not UTF-8 is replaced in the body by the three bytes of U+FFFD, and the frame
    // is still built.
    EXPECT_EQ(inner_of(nlohmann::json::parse(broken->text)),
              "{\"body\":\"a\xEF\xBF\xBD" "b\",\"createdAt\":1714564800000000000}");
}

}  // namespace
}  // namespace tolvik::parts::cc::program_logs
