/*
 * Checks StreamPlaces::place, which hands back each line's text, its parsed stamp if it has one,
 * and at_stamp, the count of lines seen so far that carry that same stamp. The first test fixes
 * exact counts for short streams. The second feeds long random streams well past MAX_STAMPS and
 * checks only that places stay within bounds.
 */
#include "parts/cc/program_logs/stream_places.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace program_logs = tolvik::parts::cc::program_logs;
using namespace std::chrono_literals;

namespace {

// Adds the offset to a fixed base time and writes it in RFC 3339 with six fractional digits, then
// a space and the text, so offsets one microsecond apart give different stamps.
std::string line_at(std::chrono::microseconds offset, const std::string& text = "text") {
    auto start = *tolvik::rfc3339::parse("2030-01-01T00:00:00Z");
    return tolvik::rfc3339::format(start + offset, tolvik::rfc3339::Digits::Six) + " " + text;
}

TEST(StreamPlaces, ALinesPlaceIsHowManyLinesOfTheStreamUpToItCarryItsStamp) {
    struct Case {
        std::string name;
        std::vector<std::string> stream;
        std::vector<std::size_t> places;
    };
    // Stamps 1s, 1s, 2s, 1s count up per stamp to 1, 2, 1, 3. A line with no parseable stamp, a
    // bare date included, gets 0 and is not counted.
    for (const auto& [name, stream, places] : std::vector<Case>{
             {"stamps that repeat", {line_at(1s), line_at(1s), line_at(2s), line_at(1s)}, {1, 2, 1, 3}},
             {"out of order", {line_at(2s), line_at(1s), line_at(2s), line_at(1s)}, {1, 1, 2, 2}},
             {"a line without a time has none", {"no time here", line_at(1s), "2030-01-01", line_at(1s)}, {0, 1, 0, 2}},
         }) {
        SCOPED_TRACE(name);
        program_logs::StreamPlaces counter;
        std::vector<std::size_t> found;
        for (const auto& line : stream) {
            auto placed = counter.place(line);
            EXPECT_EQ(placed.text, line);
            // Zero is kept for lines without a stamp, so a stamped line must place at 1 or more.
            EXPECT_EQ(placed.stamp.has_value(), placed.at_stamp > 0);
            found.push_back(placed.at_stamp);
        }
        EXPECT_EQ(found, places);
    }
}

// Only so many stamps are kept. Whatever is forgotten, a place is never above the line's
// true place, and while few stamps are in play it is the true one.
TEST(StreamPlaces, APlaceIsNeverMoreThanTheTruePlaceWhateverIsForgotten) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        program_logs::StreamPlaces counter;
        std::map<std::int64_t, std::size_t> truth;
        // Ten times the kept stamps, over a spread of two minutes, with a clock that now and
        // then goes back.
        std::int64_t clock = 60'000'000;
        for (std::size_t i = 0; i < 10 * program_logs::StreamPlaces::MAX_STAMPS; ++i) {
            clock += std::uniform_int_distribution<std::int64_t>(0, 30'000)(random);
            if (random() % 5000 == 0) clock -= 20'000'000;
            // Taking 0 to 2 microseconds off the clock makes nearby lines share stamps, so true
            // places above 1 occur.
            auto stamp = clock - std::uniform_int_distribution<std::int64_t>(0, 2)(random);
            auto place = counter.place(line_at(std::chrono::microseconds(stamp))).at_stamp;
            auto true_place = ++truth[stamp];
            ASSERT_LE(place, true_place) << "line " << i;
            ASSERT_GE(place, 1u);
        }
    }
    program_logs::StreamPlaces few;
    std::map<int, std::size_t> counts;
    for (int i = 0; i < 5000; ++i) {
        int stamp = i % 7;
        ASSERT_EQ(few.place(line_at(std::chrono::microseconds(stamp))).at_stamp, ++counts[stamp]);
    }
}

}  // namespace
