/*
 * Checks the strict RFC 3339 reader and writer. parse gives a Time that counts nanoseconds since
 * 1970 in a signed 64-bit integer. parse_instant gives an Instant of whole seconds plus a
 * non-negative subsecond, which covers the years 0000 to 9999 in UTC; its time() is empty when the
 * value does not fit a Time. Conversions to and from microseconds round towards the past, and
 * format writes UTC with the fraction cut off, never rounded.
 */
#include "platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

namespace rfc3339 = tolvik::rfc3339;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t NOON = 1714564800;  // 2024-05-01T12:00:00Z
// Nanoseconds per second; the expected values are built as seconds times GIGA plus nanoseconds.
constexpr std::int64_t GIGA = 1'000'000'000;

// Builds a Time from a raw nanosecond count, the same count the tests read back through
// time_since_epoch().count().
rfc3339::Time at(std::int64_t ns) { return rfc3339::Time{nanoseconds{ns}}; }

TEST(Rfc3339, ParsesDateTimesWithOffsetsAndFractions) {
    struct Case {
        const char* text;
        std::int64_t ns;
    };
    // The offset is subtracted to reach UTC: "2024-05-02T11:59:00+23:59" minus 23 h 59 min is
    // 2024-05-01T12:00:00. Fractions shorter than nine digits are scaled up, so ".5000009" gives
    // 500000900 ns. Digits past the ninth are dropped, not rounded, so ".123456789999" gives
    // 123456789. The lowercase "t" and "z", a space as the separator and "-00:00" are all
    // accepted. The last three rows hit both ends of the int64 nanosecond range exactly.
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", NOON * GIGA},
        {"2024-05-01t12:00:00z", NOON * GIGA},
        {"2024-05-01 12:00:00Z", NOON * GIGA},
        {"2024-05-01T14:00:00+02:00", NOON * GIGA},
        {"2024-05-01T06:30:00-05:30", NOON * GIGA},
        {"2024-05-01T12:00:00-00:00", NOON * GIGA},
        {"2024-05-02T11:59:00+23:59", NOON * GIGA},
        {"2024-05-01T12:00:00.123456789Z", NOON * GIGA + 123456789},
        {"2024-05-01T14:00:00.5000009+02:00", NOON * GIGA + 500000900},
        {"2024-05-01T12:00:00.1Z", NOON * GIGA + 100000000},
        {"2024-05-01T12:00:00.12Z", NOON * GIGA + 120000000},
        {"2024-05-01T12:00:00.123Z", NOON * GIGA + 123000000},
        {"2024-05-01T12:00:00.1234Z", NOON * GIGA + 123400000},
        {"2024-05-01T12:00:00.12345Z", NOON * GIGA + 123450000},
        {"2024-05-01T12:00:00.123456Z", NOON * GIGA + 123456000},
        {"2024-05-01T12:00:00.1234567Z", NOON * GIGA + 123456700},
        {"2024-05-01T12:00:00.12345678Z", NOON * GIGA + 123456780},
        {"2024-05-01T12:00:00.1234567891Z", NOON * GIGA + 123456789},
        {"2024-05-01T12:00:00.12345678919Z", NOON * GIGA + 123456789},
        {"2024-05-01T12:00:00.123456789999Z", NOON * GIGA + 123456789},
        {"2024-05-01T12:00:00.000000000000Z", NOON * GIGA},
        {"2024-02-29T00:00:00Z", 1709164800 * GIGA},
        {"2000-02-29T00:00:00Z", 951782400 * GIGA},
        {"2024-05-31T23:59:60Z", 1717200000 * GIGA},  // a leap second reads as the next second
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.5Z", -GIGA / 2},
        {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
        {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
        {"2262-04-12T01:47:16.854775807+02:00", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto time = rfc3339::parse(c.text);
        // ASSERT inside the loop ends the whole test at the first failing row; SCOPED_TRACE names
        // that row's text.
        ASSERT_TRUE(time.ok()) << time.error();
        EXPECT_EQ(time->time_since_epoch().count(), c.ns);
    }
}

TEST(Rfc3339, RejectsInvalidDatesMissingOffsetsAndGarbage) {
    // The format is strict: the year has exactly four digits with no sign, every field has two
    // ASCII digits, seconds are required, a fraction needs at least one digit after the dot, and
    // an offset needs its colon, an hour up to 23 and a minute up to 59. No surrounding spaces are
    // allowed. Dates follow the Gregorian calendar, so 1900 is not a leap year, while 2000 above
    // is. A seconds value of 61 is refused, although 60 is read.
    const char* cases[] = {
        "",
        "garbage",
        "2024-05-01",
        "2024-05-01T12:00:00",
        "2024-05-01T12:00Z",
        "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00+02",
        "2024-05-01T12:00:00+0200",
        "2024-05-01T12:00:00+24:00",
        "2024-05-01T12:00:00+02:60",
        "2024-05-01T12:00:00Z ",
        " 2024-05-01T12:00:00Z",
        "2024-05-01T12:00:00ZZ",
        "2024-05-01T12:00:00UTC",
        "2024-5-01T12:00:00Z",
        "24-05-01T12:00:00Z",
        "+2024-05-01T12:00:00Z",
        "2024-05-01X12:00:00Z",
        "2024-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-32T00:00:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z",
        "2024-05-01T12:00:61Z",
        "2024-05-01T12:00:00,5Z",
        "2024-05-01T1２:00:00Z",
        // Past the years 0000 to 9999 in UTC, where a stored position could not be read back.
        "9999-12-31T23:59:59.999999999-23:59",
        "0000-01-01T00:00:00+00:01",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Both entry points must refuse, so parse cannot accept any text that parse_instant
        // rejects.
        EXPECT_FALSE(rfc3339::parse_instant(text).ok());
        EXPECT_FALSE(rfc3339::parse(text).ok());
    }
}

// These texts lie within the years 0000 to 9999 in UTC but outside the int64 nanosecond range.
// They read as an Instant whose time() is empty, while parse fails.
TEST(Rfc3339, InstantsBeyondTheNanosecondRangeReadButDoNotMakeATime) {
    const char* outside[] = {
        "2300-01-01T00:00:00Z",
        "2262-04-11T23:47:16.854775808Z",
        "1677-09-21T00:12:43.145224191Z",
        "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999Z",
        "9999-12-31T23:59:59+23:59",
    };
    for (const char* text : outside) {
        SCOPED_TRACE(text);
        auto instant = rfc3339::parse_instant(text);
        ASSERT_TRUE(instant.ok()) << instant.error();
        EXPECT_EQ(instant->time(), std::nullopt);
        EXPECT_FALSE(rfc3339::parse(text).ok());
    }

    auto first = rfc3339::parse_instant("0000-01-01T00:00:00Z");
    // Both ends of the Instant range as seconds since 1970. microseconds_since_epoch drops the
    // last three digits of the 999999999 ns fraction.
    EXPECT_EQ(first->seconds.time_since_epoch().count(), -62167219200);
    auto last = rfc3339::parse_instant("9999-12-31T23:59:59.999999999Z");
    EXPECT_EQ(last->seconds.time_since_epoch().count(), 253402300799);
    EXPECT_EQ(last->subsecond.count(), 999999999);
    EXPECT_EQ(last->microseconds_since_epoch(), 253402300799999999);
}

// Dropping the digits below a microsecond is a floor: 0.5 µs before 1970 gives -1, not 0. A round
// trip through from_microseconds therefore never lands later than the parsed instant.
TEST(Rfc3339, MicrosecondsDropTheDigitsBelowTowardsThePast) {
    struct Case {
        const char* text;
        std::int64_t micros;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00.2500009Z", NOON * 1'000'000 + 250000},
        {"1970-01-01T00:00:00.0000009Z", 0},
        {"1969-12-31T23:59:59.9999995Z", -1},
        {"1969-12-31T23:59:59Z", -1'000'000},
        {"2300-01-01T00:00:00Z", 10413792000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto instant = rfc3339::parse_instant(c.text);
        ASSERT_TRUE(instant.ok()) << instant.error();
        EXPECT_EQ(instant->microseconds_since_epoch(), c.micros);
        auto back = rfc3339::Instant::from_microseconds(c.micros);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->microseconds_since_epoch(), c.micros);
        EXPECT_LE(*back, *instant);
    }
    auto before_zero = rfc3339::Instant::from_microseconds(-1);
    // For -1 µs the seconds are floored to -1 and the subsecond stays non-negative: -1 s +
    // 999999000 ns.
    EXPECT_EQ(before_zero->seconds.time_since_epoch().count(), -1);
    EXPECT_EQ(before_zero->subsecond.count(), 999999000);

    // Both int64 extremes fall outside the years 0000 to 9999. The first microsecond of year 0000
    // is accepted, and one microsecond earlier is refused.
    EXPECT_EQ(rfc3339::Instant::from_microseconds(std::numeric_limits<std::int64_t>::min()), std::nullopt);
    EXPECT_EQ(rfc3339::Instant::from_microseconds(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_NE(rfc3339::Instant::from_microseconds(-62167219200'000'000), std::nullopt);
    EXPECT_EQ(rfc3339::Instant::from_microseconds(-62167219200'000'001), std::nullopt);
}

// The fixed Digits values cut the fraction to 0, 3, 6 or 9 digits. AsNeeded picks the shortest of
// 0, 3, 6 or 9 that loses nothing: 500000000 ns gives ".500", 1000 ns gives ".000001", and
// 123456700 ns needs all nine.
TEST(Rfc3339, FormatsInUtcWithTheFractionTruncated) {
    using D = rfc3339::Digits;
    struct Case {
        std::int64_t ns;
        D digits;
        const char* text;
    };
    const Case cases[] = {
        {NOON * GIGA + 123456789, D::Zero, "2024-05-01T12:00:00+00:00"},
        {NOON * GIGA + 123456789, D::Three, "2024-05-01T12:00:00.123+00:00"},
        {NOON * GIGA + 123456789, D::Six, "2024-05-01T12:00:00.123456+00:00"},
        {NOON * GIGA + 123456789, D::Nine, "2024-05-01T12:00:00.123456789+00:00"},
        {NOON * GIGA + 999999999, D::Three, "2024-05-01T12:00:00.999+00:00"},
        {NOON * GIGA + 5000, D::Three, "2024-05-01T12:00:00.000+00:00"},
        {NOON * GIGA, D::AsNeeded, "2024-05-01T12:00:00+00:00"},
        {NOON * GIGA + 500000000, D::AsNeeded, "2024-05-01T12:00:00.500+00:00"},
        {NOON * GIGA + 1000, D::AsNeeded, "2024-05-01T12:00:00.000001+00:00"},
        {NOON * GIGA + 123456700, D::AsNeeded, "2024-05-01T12:00:00.123456700+00:00"},
        {-GIGA / 2, D::Six, "1969-12-31T23:59:59.500000+00:00"},
        {std::numeric_limits<std::int64_t>::min(), D::Nine, "1677-09-21T00:12:43.145224192+00:00"},
        {std::numeric_limits<std::int64_t>::max(), D::Nine, "2262-04-11T23:47:16.854775807+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rfc3339::format(at(c.ns), c.digits), c.text);
        auto back = rfc3339::parse(c.text);
        ASSERT_TRUE(back.ok()) << back.error();
        // Cutting the fraction off means a reparsed text can only be equal to the original time or
        // earlier.
        EXPECT_LE(*back, at(c.ns));
    }
    EXPECT_EQ(rfc3339::format_seconds_z(at(NOON * GIGA + 999999999)), "2024-05-01T12:00:00Z");
    // format_seconds_z drops the fraction and ends in "Z"; one nanosecond before 1970 therefore
    // falls in the second before.
    EXPECT_EQ(rfc3339::format_seconds_z(at(-1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(rfc3339::format_seconds_z(at(std::numeric_limits<std::int64_t>::min())), "1677-09-21T00:12:43Z");
}

}  // namespace
