#include "parts/cc/program_logs/after_delivered.hpp"
#include "parts/cc/program_logs/stream_places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace program_logs = tolvik::parts::cc::program_logs;
namespace rfc3339 = tolvik::rfc3339;
using tolvik::channel_manager::manager::LogFrame;

namespace {

// "2030-01-01T00:00:{second}Z"; the seconds may carry a fraction ("10.5").
std::string at(const std::string& second) { return "2030-01-01T00:00:" + second + "Z"; }

std::chrono::system_clock::time_point time_at(const std::string& second) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*rfc3339::parse(at(second)));
}

// A line of the stream, "{second} {text}"; or the stream going quiet, when `second` is empty.
struct Event {
    std::string second;
    std::string text;
};

// The texts of the lines of `stream` that go out after the line at 10 s with this place, the
// stream asked for at 20 s. Each line is placed as the tail places it.
std::vector<std::string> taken_after(const program_logs::LastDelivered& last, const std::vector<Event>& stream) {
    program_logs::AfterDelivered after(last, time_at("20"));
    program_logs::StreamPlaces places;
    std::vector<std::string> taken;
    for (const auto& [second, text] : stream) {
        auto lines = second.empty() ? after.quiet() : after.take(places.place(at(second) + " " + text));
        for (const auto& line : lines) taken.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    return taken;
}

TEST(AfterDelivered, GoesOnRightAfterTheLastDeliveredLineByTheLogsOrder) {
    struct Case {
        std::string name;
        std::size_t at_time;  // lines at the last one's time, 10 s, up to it
        std::vector<Event> stream;
        std::vector<std::string> out;
    };
    // The stream was asked for at 20 s.
    for (const auto& [name, at_time, stream, out] : std::vector<Case>{
             {"what comes ahead of the line went out with it, whatever its stamp",
              1,
              {{"09", "before"}, {"10.5", "stamped later, ahead"}, {"10", "the line"}, {"09.5", "stamped earlier"},
               {"11", "later"}},
              {"stamped earlier", "later"}},
             {"lines at the line's very time are told apart by their order",
              2,
              {{"10", "first at ten"}, {"10", "the line"}, {"10", "third at ten"}},
              {"third at ten"}},
             {"a line written since the stream was asked for: the line is not there",
              1,
              {{"12", "held"}, {"21", "written since"}, {"09", "old"}, {"10", "at its time"}, {"22", "new"}},
              {"held", "written since", "new"}},
             {"a quiet stream with lines held: the line is not there",
              2,
              {{"12", "held"}, {"", ""}, {"10", "at its time"}, {"10", "second at its time"}, {"10", "third"},
               {"13", "new"}},
              {"held", "third", "new"}},
             {"a quiet stream with nothing held: still looking",
              1,
              {{"", ""}, {"10.5", "ahead"}, {"10", "the line"}, {"05", "stamped earlier"}},
              {"stamped earlier"}},
             // A slow card: the stream paused before the line came. What was held may be a
             // resend; what comes after the line, whatever its stamp, is new.
             {"a quiet stream before the line, which then comes",
              2,
              {{"10", "first at ten"}, {"10.5", "ahead"}, {"", ""}, {"09", "before"}, {"11", "ahead too"},
               {"10", "the line"}, {"09.5", "stamped earlier"}, {"10", "third at ten"}},
              {"ahead", "ahead too", "stamped earlier", "third at ten"}},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(taken_after({*rfc3339::parse_instant(at("10")), at("10"), at_time}, stream), out);
    }
}

// The line a restarted tail goes on after, as the batches that delivered the log's first
// lines left it: every line at its time that came up to it in the stream is passed over,
// whichever batch took it.
TEST(AfterDelivered, GoesOnAfterTheLinesTheBatchesDelivered) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> batches;  // the seconds of the delivered lines
        std::vector<Event> stream;                      // the delivered ones first
        std::vector<std::string> out;
    };
    for (const auto& [name, batches, stream, out] : std::vector<Case>{
             {"a line stamped like one of the batch before",
              {{"10", "11"}, {"10"}},
              {{"10", "a"}, {"11", "b"}, {"10", "c"}, {"12", "d"}},
              {"d"}},
             {"lines stamped alike in three batches",
              {{"10", "10"}, {"11"}, {"10"}},
              {{"10", "a"}, {"10", "b"}, {"11", "c"}, {"10", "d"}, {"12", "e"}},
              {"e"}},
         }) {
        SCOPED_TRACE(name);
        program_logs::StreamPlaces places;
        std::optional<program_logs::LastDelivered> last;
        for (const auto& seconds : batches) {
            std::vector<LogFrame> frames;
            std::size_t last_place = 0;
            for (const auto& second : seconds) {
                frames.push_back({"frame", at(second)});
                last_place = places.place(at(second) + " frame").at_stamp;
            }
            last = program_logs::LastDelivered::of(frames.back(), last_place);
        }
        ASSERT_TRUE(last);
        EXPECT_EQ(taken_after(*last, stream), out);
    }
}

TEST(AfterDelivered, HoldsNoMoreThanATailKeeps) {
    program_logs::AfterDelivered after({*rfc3339::parse_instant(at("10")), at("10"), 1}, time_at("20"));
    program_logs::StreamPlaces places;
    const std::string text(512 * 1024, 'x');
    std::size_t held = 0;
    std::vector<program_logs::StreamLine> released;
    while (released.empty() && held < 100) {
        released = after.take(places.place(at("12") + " " + text));
        ++held;
    }
    EXPECT_GT(held, 1u);
    EXPECT_LT(held, 100u) << "a tail held every line of a stream without the last delivered one";
    EXPECT_EQ(released.size(), held);
    // From then on, by their stamps, until the line turns up after all.
    EXPECT_EQ(after.take(places.place(at("13") + " next")).size(), 1u);
    EXPECT_TRUE(after.take(places.place(at("09") + " old")).empty());
    EXPECT_TRUE(after.take(places.place(at("10") + " the line")).empty());
    EXPECT_EQ(after.take(places.place(at("09") + " after it")).size(), 1u);
}

}  // namespace
