// The main road: the cloud deploys a program through the broker, then stops, starts and
// removes it, and the agent reports its state; the production binary against a real engine
// started inside this test's namespace, so it sees the bundle directories the agent writes.
#include "e2e/deployment_fixture.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tolvik::test;

namespace {

using BrokerCommands = DeploymentTest;

}  // namespace

TEST_F(BrokerCommands, TheCloudDeploysStopsStartsAndRemovesAProgramThroughTheBroker) {
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    ASSERT_NO_FATAL_FAILURE(deploy(*broker));

    // Acknowledged only once the deployment is over, and then the container runs.
    EXPECT_TRUE(cloud.wait_for_request("POST", "/agent/authenticated/builds/set-status/completed", 1s));
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(read_file("/opt/brenvik/programs/" + PROGRAM + "/app/hello.txt"), "hello from the bundle\n");

    // A state report names the new container.
    bool reported_running = false;
    for (std::size_t nth = 1; nth < 20 && !reported_running; ++nth) {
        auto report = cloud.wait_for_request("POST", STATE_REPORT, 15s, nth);
        ASSERT_TRUE(report);
        auto programs = nlohmann::json::parse(report->body)["programs"];
        reported_running = programs.size() == 1 && programs[0]["id"] == PROGRAM && programs[0]["state"] == "running";
    }
    EXPECT_TRUE(reported_running);

    broker->send_text(envelope("stop-1", {{"type", "request:stop-program"}, {"data", {{"programId", PROGRAM}}}}));
    ASSERT_TRUE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("stop-1"); }, 60s));
    EXPECT_EQ(state(), "exited");

    broker->send_text(envelope("start-1", {{"type", "request:start-program"}, {"data", {PROGRAM}}}));
    ASSERT_TRUE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("start-1"); }, 60s));
    EXPECT_EQ(state(), "running");

    // A removal is never acknowledged: its effect is the only sign.
    broker->send_text(envelope("remove-1", {{"type", "request:remove-program"}, {"data", {{"programId", PROGRAM}}}}));
    EXPECT_EQ(wait_for_state(std::nullopt, 60s), std::nullopt);
    EXPECT_TRUE(agent->wait_for_record("INFO: Successfully removed container " + PROGRAM + ".", 5s));
    EXPECT_FALSE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("remove-1"); }, 3s));

    for (const auto& record : agent->records()) {
        EXPECT_EQ(record.find("broker-t0ken"), std::string::npos) << record;
        EXPECT_EQ(record.find(engine().registry_password), std::string::npos) << record;
    }
}
