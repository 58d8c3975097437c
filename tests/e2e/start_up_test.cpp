// The production binary's start-up, in its private namespace.
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tolvik::test::AgentProcess;

namespace {

// Writes a config holding only an agent ID and secret into `dir`, and returns options that run the
// binary's "start" command there with `env` as its environment.
AgentProcess::Options agent_in(const tolvik::test::TempDir& dir, std::map<std::string, std::string> env = {}) {
    dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    return {.working_dir = dir.path(), .args = {"start"}, .env = std::move(env)};
}

}  // namespace

// The parameter line must come before the version line; std::find returns end() for a record never
// logged, so a missing parameter line compares as later and fails the check.
TEST(StartUp, LogsItsLinesInOrder) {
    tolvik::test::TempDir dir;
    AgentProcess agent(agent_in(dir, {{"LOG_FILTER_LEVEL", "info"}}));
    ASSERT_TRUE(agent.wait_for_record("INFO: Agent version 1.0.16", 60s));
    auto records = agent.records();
    auto parameter = std::find(records.begin(), records.end(), "INFO: Parameter 'c2c_reconnect_time' set to 4 seconds");
    auto version = std::find(records.begin(), records.end(), "INFO: Agent version 1.0.16");
    EXPECT_LT(parameter, version);
    for (const auto& record : records) EXPECT_FALSE(record.starts_with("UNFORMATTED")) << record;
}

// With no record to wait for, the test gives start-up two seconds to log; then no record may begin
// with INFO, and a zero-time wait_for_exit must find the process still running.
TEST(StartUp, ErrorThresholdHidesTheInfoLines) {
    tolvik::test::TempDir dir;
    AgentProcess agent(agent_in(dir, {{"LOG_FILTER_LEVEL", "error"}}));
    std::this_thread::sleep_for(2s);
    for (const auto& record : agent.records()) EXPECT_FALSE(record.starts_with("INFO")) << record;
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value()) << "the agent keeps running";
}

// Both directories must start empty, and rfind at position 0 checks that /etc/hosts begins with
// the localhost line.
TEST(PrivateNamespace, LooksLikeAFreshDevice) {
    EXPECT_TRUE(std::filesystem::is_empty("/opt/brenvik/programs"));
    EXPECT_TRUE(std::filesystem::is_empty("/etc/wireguard"));
    auto hosts = tolvik::test::read_file("/etc/hosts");
    EXPECT_EQ(hosts.rfind("127.0.0.1 localhost ", 0), 0u) << hosts;
}
