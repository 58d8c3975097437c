/*
 * Tests log lines: format_line writes a UTC timestamp, a fixed agent tag, the level and the
 * message. init sets a level threshold and muted targets, and a live Capture collects records as
 * "LEVEL: message". The tests change process-wide state, the TZ variable and the logger setup, and
 * put it back afterwards.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace std::chrono;
namespace tlog = tolvik::log;

TEST(LogLine, UtcWholeSecondsLevelAndMessage) {
    // The 999 ms are cut, not rounded, down to 12:00:00, and "{}" in the message is printed as
    // text rather than treated as a placeholder.
    auto time = sys_days(year(2024) / 5 / 1) + hours(12) + milliseconds(999);
    EXPECT_EQ(tlog::format_line(time, tlog::Level::Warn, "disk: {} full"),
              "2024-05-01T12:00:00Z [Brenvik Agent] WARN: disk: {} full");
    EXPECT_EQ(tlog::format_line(time, tlog::Level::Trace, ""), "2024-05-01T12:00:00Z [Brenvik Agent] TRACE: ");
}

// Sets the process's time zone while it lives; the one it had comes back after.
class TimeZone {
public:
    // Keeps the previous TZ before replacing it. tzset makes the C library take up the new value.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    // Empty when TZ was unset, in which case the destructor unsets it again.
    std::optional<std::string> old_;
};

TEST(LogLine, TimesAreUtcWhateverTheTimeZone) {
    auto time = sys_days(year(2024) / 5 / 1) + hours(23) + minutes(30);
    // Two POSIX TZ rules and one zone name, all of which must leave the output in UTC.
    for (const char* zone : {"JST-9", "EST5EDT,M3.2.0,M11.1.0", "Asia/Tokyo"}) {
        TimeZone in_zone(zone);
        EXPECT_EQ(tlog::format_line(time, tlog::Level::Info, "m"), "2024-05-01T23:30:00Z [Brenvik Agent] INFO: m")
            << zone;
    }
}

TEST(LogFilter, ThresholdAndMutedTargets) {
    // Muting works by string prefix: "mqtt" also mutes "mqtt_client::session", and a muted target
    // drops even errors. The http_client entry does not reach "tolvik::platform::websocket".
    tlog::init(tlog::Level::Debug, {"tolvik::platform::http_client", "mqtt"});
    EXPECT_TRUE(tlog::enabled(tlog::Level::Error, "tolvik"));
    EXPECT_TRUE(tlog::enabled(tlog::Level::Debug, "tolvik::parts::cc"));
    EXPECT_FALSE(tlog::enabled(tlog::Level::Trace, "tolvik::parts::cc"));
    EXPECT_FALSE(tlog::enabled(tlog::Level::Error, "tolvik::platform::http_client"));
    EXPECT_FALSE(tlog::enabled(tlog::Level::Error, "mqtt_client::session"));
    EXPECT_TRUE(tlog::enabled(tlog::Level::Info, "tolvik::platform::websocket"));

    tlog::Capture capture;
    tlog::debug("tolvik::parts", "kept {}", 1);
    tlog::trace("tolvik::parts", "dropped");
    tlog::error("mqtt", "dropped");
    EXPECT_EQ(capture.records(), std::vector<std::string>{"DEBUG: kept 1"});
    // Puts the logger back to Info with nothing muted, so later tests see the usual setup.
    tlog::init(tlog::Level::Info, {});
}

TEST(LogRecord, OutsideTextStaysInsideItsRecord) {
    struct Case {
        std::string text;
        std::string written;
    };
    // A newline becomes \n, so text cannot forge a record of its own. Other control bytes become
    // \r, \t or \xNN, while quotes, backslashes, UTF-8 and even 0xFF pass through unchanged.
    const Case cases[] = {
        {"plain text, quotes \" and a backslash \\ stay", "plain text, quotes \" and a backslash \\ stay"},
        {"line one\n2024-05-01T12:00:00Z [Brenvik Agent] INFO: forged\n",
         "line one\\n2024-05-01T12:00:00Z [Brenvik Agent] INFO: forged\\n"},
        {"cr\r tab\t esc\x1b[2J del\x7f nul" + std::string(1, '\0'), "cr\\r tab\\t esc\\x1b[2J del\\x7f nul\\x00"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("[{}]", tlog::escaped(c.text)), "[" + c.written + "]");
    }
    // Width and alignment apply to the escaped text.
    EXPECT_EQ(fmt::format("[{:>6}]", tlog::escaped("a\nb")), "[  a\\nb]");

    tlog::Capture capture;
    // Only the wrapped argument is escaped, and the format string and "own" are used as given.
    tlog::error("tolvik::parts", "failed: {}. {}", tlog::escaped("one\ntwo"), "own");
    EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: failed: one\\ntwo. own"});
}
