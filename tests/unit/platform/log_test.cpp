#include "platform/log.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;
namespace tlog = tolvik::log;

TEST(LogLine, UtcWholeSecondsLevelAndMessage) {
    auto time = sys_days(year(2024) / 5 / 1) + hours(12) + milliseconds(999);
    EXPECT_EQ(tlog::format_line(time, tlog::Level::Warn, "disk: {} full"),
              "2024-05-01T12:00:00Z [Brenvik Agent] WARN: disk: {} full");
    EXPECT_EQ(tlog::format_line(time, tlog::Level::Trace, ""), "2024-05-01T12:00:00Z [Brenvik Agent] TRACE: ");
}

TEST(LogFilter, ThresholdAndMutedTargets) {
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
    tlog::init(tlog::Level::Info, {});
}
