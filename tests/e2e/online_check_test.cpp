// The production binary logs in to the cloud every 4 seconds and goes online once, also
// while other cloud requests hang.
#include "e2e/cloud_device.hpp"
#include "platform/base64.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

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

namespace {

// Every record so far that holds `part`.
std::size_t records_holding(const AgentProcess& agent, const std::string& part) {
    std::size_t count = 0;
    for (const auto& record : agent.records()) count += record.find(part) != std::string::npos;
    return count;
}

// Waits until at least `count` records hold `part`.
bool wait_for_records(const AgentProcess& agent, const std::string& part, std::size_t count,
                      std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (records_holding(agent, part) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string broker_message(const std::string& message_id, const nlohmann::json& message) {
    return nlohmann::json{{"messageId", message_id}, {"payload", tolvik::base64::encode_standard(message.dump())}}
        .dump();
}

}  // namespace

// Cloud requests that never get an answer: the channel grants at start-up, then the program
// list of the state report and of the log pipeline and three reports of the tunnel's local
// state (the one of going online and two the broker asks for). Logins still go
// out every 4 seconds, and every held request is given up within a minute with its failure
// line.
TEST(OnlineCheck, HungCloudRequestsNeitherStopTheLoginsNorStayOpen) {
    const std::string PROGRAMS = "/agent/authenticated/programs";
    const std::string GRANTS = "/agent/authenticated/web-socket-channels";
    const std::string LOCAL_STATE = "/agent/authenticated/local-state";
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    for (const auto& [method, path] : {std::pair{"GET", PROGRAMS}, {"GET", GRANTS}, {"POST", LOCAL_STATE}}) {
        cloud.reply(method, path, {.never_answer = true});
    }
    // An engine with no containers, so both program lists are asked for.
    FakeEngine engine;
    engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, nlohmann::json::array()));
    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG);
    AgentProcess agent(
        device_agent(dir, {{"LOG_FILTER_LEVEL", "debug"}, {"DOCKER_HOST", "unix://" + engine.socket_path()}}));

    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    // The broker link and the program tasks start once the grants request is over.
    ASSERT_TRUE(cloud.wait_for_request("GET", GRANTS, 20s, 1));
    auto grants_held = std::chrono::steady_clock::now();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    EXPECT_LT(std::chrono::steady_clock::now() - grants_held, 60s);
    EXPECT_TRUE(wait_for_records(agent, "DEBUG: Failed to send request: ", 1, 5s));
    broker->send_text(broker_message("wg-1", {{"type", "wireguard:let-latest-config"}}));
    broker->send_text(broker_message("wg-2", {{"type", "wireguard:let-latest-config"}}));
    ASSERT_TRUE(cloud.wait_for_request("GET", PROGRAMS, 20s, 2));
    ASSERT_TRUE(cloud.wait_for_request("POST", LOCAL_STATE, 20s, 3));
    auto held = std::chrono::steady_clock::now();

    // With four or more of them held: five more logins, never slower than one per period.
    auto logins = cloud.requests("POST", "/agent/authenticate").size();
    for (std::size_t more = 1; more <= 5; ++more) {
        ASSERT_TRUE(cloud.wait_for_request("POST", "/agent/authenticate", 4s + 3s, logins + more))
            << "login " << more << " after the requests were held did not come";
    }
    EXPECT_EQ(agent.count("INFO: Transitioning from online mode to autonomous mode."), 0u);

    auto a_minute_after = held + 60s;
    EXPECT_TRUE(wait_for_records(agent, "ERROR: Error: ZQV-E10002 - Unhandled/unknown authentication error.", 2,
                                 a_minute_after - std::chrono::steady_clock::now()));
    EXPECT_TRUE(wait_for_records(agent, "Cannot notify the server of the local system state.. Error: ", 3,
                                 a_minute_after - std::chrono::steady_clock::now()));
}
