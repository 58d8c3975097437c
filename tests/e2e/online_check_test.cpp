// The production binary logs in to the cloud every 4 seconds and goes online once.
#include "e2e/cloud_device.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tolvik::test;

TEST(OnlineCheck, LogsInEveryFourSecondsAndGoesOnlineOnce) {
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG);
    AgentProcess agent(device_agent(dir));

    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    auto first = cloud.wait_for_request("POST", "/agent/authenticate", 10s, 1);
    ASSERT_TRUE(first);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cloud.wait_for_request("POST", "/agent/authenticate", 15s, 4));
    auto three_periods = std::chrono::steady_clock::now() - started;
    // The broker link logs in too, so logins may come faster, never slower than one per 4 s.
    EXPECT_LT(three_periods, 13s);
    EXPECT_EQ(first->header("Agent-Secret"), std::nullopt) << "the secret travels in the body only";
    EXPECT_EQ(agent.count("INFO: Transitioning from autonomous mode to online mode."), 1u);
    for (const auto& record : agent.records()) EXPECT_EQ(record.find("secret-1"), std::string::npos) << record;
}
