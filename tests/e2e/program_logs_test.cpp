// A deployed program's log reaches its channel: the production binary tails the real
// container through the engine and sends each line as a PROGRAM_LOG frame; after the agent
// is restarted it resumes from the position it stored, so no line goes missing and none
// older than the one-minute overlap comes again.
#include "e2e/deployment_fixture.hpp"
#include "e2e/numbered_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;

namespace {

// Waits until the channel has carried the numbered line `number`; the lines so far.
std::vector<NumberedLine> wait_for_line(const FakeWsPeer& channel, int number, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto lines = numbered_lines(channel);
        bool arrived = std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.number >= number; });
        if (arrived || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(200ms);
    }
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ProgramLogs : public DeploymentTest {
protected:
    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
    }
};

}  // namespace

TEST_F(ProgramLogs, NumberedLinesArriveInOrderAndARestartResumesWithoutLosingAny) {
    auto started_ns = now_ns();
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    ASSERT_NO_FATAL_FAILURE(deploy(*broker));

    auto first_channel = cloud.wait_for_channel(PROGRAM_CHANNEL, 30s);
    ASSERT_TRUE(first_channel);
    auto before = wait_for_line(*first_channel, 15, 60s);
    ASSERT_FALSE(before.empty()) << "no numbered line on the channel";

    // From the container's first line on, in order, each once, stamped with its own time.
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].number, static_cast<int>(i) + 1);
        EXPECT_GT(before[i].created_at_ns, started_ns);
        EXPECT_LT(before[i].created_at_ns, now_ns());
        if (i > 0) { EXPECT_GT(before[i].created_at_ns, before[i - 1].created_at_ns); }
    }

    // The program goes on printing while the agent is down.
    agent.reset();
    broker.reset();
    std::this_thread::sleep_for(2s);
    before = numbered_lines(*first_channel);
    ASSERT_FALSE(before.empty());
    const auto last_before = before.back();

    agent = start_agent();
    auto second_channel = cloud.wait_for_channel(PROGRAM_CHANNEL, 60s, 2);
    ASSERT_TRUE(second_channel);
    auto after = wait_for_line(*second_channel, last_before.number + 30, 60s);
    ASSERT_FALSE(after.empty()) << "no numbered line after the restart";

    // Nothing older than the one-minute overlap comes again, and what follows the restart
    // is still in order.
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_GE(after[i].created_at_ns, last_before.created_at_ns - 60'000'000'000LL) << after[i].number;
        if (i > 0) { EXPECT_EQ(after[i].number, after[i - 1].number + 1); }
    }
    // Together the two runs carry every line from the first to the last, none missing.
    std::set<int> seen;
    for (const auto& line : before) seen.insert(line.number);
    for (const auto& line : after) seen.insert(line.number);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(static_cast<int>(seen.size()), *seen.rbegin());
    EXPECT_GT(*seen.rbegin(), last_before.number + 10);
}

// The program's channel goes away for longer than the one-minute resend overlap: the
// cloud drops it and grants no channel for 90 seconds. The stored position stays before
// the first line the channel did not get, and once the channel is granted again the
// restarted pipeline resends from there: every number arrives.
TEST_F(ProgramLogs, AChannelAwayForNinetySecondsLosesNoLine) {
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    ASSERT_NO_FATAL_FAILURE(deploy(*broker));
    auto first_channel = cloud.wait_for_channel(PROGRAM_CHANNEL, 30s);
    ASSERT_TRUE(first_channel);
    ASSERT_FALSE(wait_for_line(*first_channel, 15, 60s).empty()) << "no numbered line on the channel";

    const std::string grants_path = "/agent/authenticated/web-socket-channels";
    cloud.reply("GET", grants_path, {.body = "[]"});
    first_channel->drop();
    std::this_thread::sleep_for(90s);
    const int last_before = numbered_lines(*first_channel).back().number;
    cloud.reply("GET", grants_path,
                {.body = nlohmann::json::array({{{"url", cloud.channel_url(PROGRAM_CHANNEL)},
                                                 {"channelName", PROGRAM_CHANNEL},
                                                 {"channelType", {{"type", "program-log-channel"},
                                                                  {"programId", PROGRAM}}}}})
                             .dump()});

    auto second_channel = cloud.wait_for_channel(PROGRAM_CHANNEL, 60s, 2);
    ASSERT_TRUE(second_channel) << "the channel was not opened again";
    // 90 s at five lines a second, and some more once the channel is back. The tail that
    // was running through the outage may bring the newest lines before the restarted one
    // has sent the outage's again: wait until every number up to there has come.
    const int last_expected = last_before + 90 * 5 + 20;
    std::set<int> seen;
    std::vector<int> missing;
    for (auto deadline = std::chrono::steady_clock::now() + 90s;;) {
        seen.clear();
        for (const auto& line : numbered_lines(*first_channel)) seen.insert(line.number);
        for (const auto& line : numbered_lines(*second_channel)) seen.insert(line.number);
        missing.clear();
        for (int n = 1; n <= std::max(last_expected, seen.empty() ? 0 : *seen.rbegin()); ++n) {
            if (!seen.contains(n)) missing.push_back(n);
        }
        if (missing.empty() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(*seen.rbegin(), last_before + 90 * 5);
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, the first " << missing.front();
    // When lines are missing, how the pipeline and the channel came and went says which
    // way the restarted tail took.
    if (!missing.empty()) {
        for (const auto& record : agent->records()) {
            if (record.find("channel") != std::string::npos || record.find("program logs") != std::string::npos) {
                std::cout << "agent: " << record << "\n";
            }
        }
    }
}
