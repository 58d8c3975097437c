// The log pipeline is restarted for every deployment and for every channel the cloud adds.
// Across those restarts the production binary sends each line of a program once on its
// channel's connection, and loses none: a restarted tail goes on right after the last line
// the channel got, not a minute before the stored position.
#include "e2e/deployment_fixture.hpp"
#include "e2e/numbered_lines.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;
using Clock = std::chrono::steady_clock;

namespace {

// "line N" twenty times a second.
constexpr std::string_view COUNTER_COMMAND =
    R"(["/bin/sh", "-c", "i=1; while :; do echo \"line $i\"; i=$((i + 1)); usleep 50000; done"])";
const std::string COUNTER_IMAGE = "brenvik/counter:latest";

std::string counter(int i) { return "counter-" + std::to_string(i); }
std::string channel_of(const std::string& program) { return "program-log-channel-" + program; }

// The numbers of the numbered lines one connection carried, in arrival order.
std::vector<int> numbers(const FakeWsPeer& connection) {
    std::vector<int> found;
    for (const auto& line : numbered_lines(connection)) found.push_back(line.number);
    return found;
}

// Every connection the agent opened for the channel so far.
std::vector<std::shared_ptr<FakeWsPeer>> connections(FakeCloud& cloud, const std::string& channel) {
    std::vector<std::shared_ptr<FakeWsPeer>> found;
    while (auto next = cloud.wait_for_channel(channel, 100ms, found.size() + 1)) found.push_back(std::move(next));
    return found;
}

// What went wrong on a program's channel: a number that came twice on one connection, or
// a number below the highest that came on none.
std::string faults(FakeCloud& cloud, const std::string& program) {
    std::set<int> seen;
    std::string found;
    auto all = connections(cloud, channel_of(program));
    for (std::size_t c = 0; c < all.size(); ++c) {
        std::map<int, int> times;
        int twice = 0;
        for (int n : numbers(*all[c])) {
            seen.insert(n);
            if (++times[n] == 2) ++twice;
        }
        if (twice > 0) found += fmt::format("{} lines twice on connection {}; ", twice, c + 1);
    }
    if (seen.empty()) return found + "no line at all";
    int missing = 0;
    for (int n = 1; n <= *seen.rbegin(); ++n) missing += seen.contains(n) ? 0 : 1;
    if (missing > 0) found += fmt::format("{} of {} lines missing", missing, *seen.rbegin());
    return found;
}

int highest(FakeCloud& cloud, const std::string& program) {
    int top = 0;
    for (const auto& connection : connections(cloud, channel_of(program))) {
        for (int n : numbers(*connection)) top = std::max(top, n);
    }
    return top;
}

bool wait_for_line(FakeCloud& cloud, const std::string& program, int number, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; highest(cloud, program) < number;) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(500ms);
    }
    return true;
}

class PipelineRestarts : public DeploymentTest {
protected:
    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
        ASSERT_NO_FATAL_FAILURE(push_image_with_command(COUNTER_IMAGE, COUNTER_COMMAND));
    }

    void grant_channels(int programs) {
        nlohmann::json grants = nlohmann::json::array();
        for (int i = 0; i < programs; ++i) {
            grants.push_back({{"url", cloud.channel_url(channel_of(counter(i)))},
                              {"channelName", channel_of(counter(i))},
                              {"channelType", {{"type", "program-log-channel"}, {"programId", counter(i)}}}});
        }
        cloud.reply("GET", "/agent/authenticated/web-socket-channels", {.body = grants.dump()});
    }

    void assign_programs(int programs) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < programs; ++i) list.push_back({{"id", counter(i)}, {"name", counter(i)}});
        cloud.reply("GET", "/agent/authenticated/programs", {.body = nlohmann::json{{"programs", list}}.dump()});
    }

    void deploy_counter(FakeWsPeer& broker, int i) {
        auto id = "deploy-" + counter(i);
        broker.send_text(envelope(id, deployment_of(counter(i), COUNTER_IMAGE, "build-" + counter(i))));
        ASSERT_TRUE(broker.wait_for_frame([&](const Frame& f) { return f.data == ack(id); }, 180s)) << counter(i);
    }
};

}  // namespace

// Every deployment restarts the pipeline; before, each restart sent the earlier programs'
// last minute again on their open connections.
TEST_F(PipelineRestarts, SixProgramsDeployedOneAfterAnotherGetEachLineOnce) {
    constexpr int PROGRAMS = 6;
    grant_channels(PROGRAMS);
    assign_programs(PROGRAMS);
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    for (int i = 0; i < PROGRAMS; ++i) ASSERT_NO_FATAL_FAILURE(deploy_counter(*broker, i));

    // Past the pause after which a restarted tail used to resend, and two seconds of
    // lines more for the last program.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(wait_for_line(cloud, counter(PROGRAMS - 1), 40, 30s)) << "the last program's lines do not arrive";
    for (int i = 0; i < PROGRAMS; ++i) EXPECT_EQ(faults(cloud, counter(i)), "") << counter(i);
}

// A channel the cloud adds for another program restarts the pipeline too; the program
// that prints meanwhile gets none of its lines again.
TEST_F(PipelineRestarts, AChannelAddedForAnotherProgramResendsNoLine) {
    grant_channels(1);
    assign_programs(2);
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    ASSERT_NO_FATAL_FAILURE(deploy_counter(*broker, 0));
    ASSERT_TRUE(wait_for_line(cloud, counter(0), 40, 60s)) << "no numbered line on the channel";

    grant_channels(2);
    ASSERT_TRUE(cloud.wait_for_channel(channel_of(counter(1)), 30s)) << "the added channel was not opened";
    const int at_restart = highest(cloud, counter(0));
    std::this_thread::sleep_for(8s);
    EXPECT_GT(highest(cloud, counter(0)), at_restart + 100) << "the lines stopped after the restart";
    EXPECT_EQ(connections(cloud, channel_of(counter(0))).size(), 1u);
    EXPECT_EQ(faults(cloud, counter(0)), "");
}

// Pongs that come 4 s late make every keep-alive pass find the last ping unanswered, which
// holds the stored position; the program's connection stays all along. Each deployment of
// another program restarts the pipeline, and the program's tail goes on after the last line
// written on that connection: none comes twice, none is missing.
TEST_F(PipelineRestarts, LatePongsMakeNoRestartResendALine) {
    constexpr int PROGRAMS = 4;
    grant_channels(PROGRAMS);
    assign_programs(PROGRAMS);
    cloud.channel_pong_delay(channel_of(counter(0)), 4s);
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    auto channel = cloud.wait_for_channel(channel_of(counter(0)), 60s);
    ASSERT_TRUE(channel);
    ASSERT_NO_FATAL_FAILURE(deploy_counter(*broker, 0));
    ASSERT_TRUE(wait_for_line(cloud, counter(0), 40, 60s)) << "no numbered line on the channel";

    for (int i = 1; i < PROGRAMS; ++i) {
        auto started = Clock::now();
        ASSERT_NO_FATAL_FAILURE(deploy_counter(*broker, i));
        std::this_thread::sleep_until(started + 12s);
    }
    const int after_deployments = highest(cloud, counter(0));
    std::this_thread::sleep_for(8s);
    EXPECT_GT(highest(cloud, counter(0)), after_deployments + 100) << "the lines stopped after the restarts";
    EXPECT_TRUE(holds_its_position(counter(0))) << "the pongs were never late enough to hold the position";
    EXPECT_EQ(connections(cloud, channel_of(counter(0))).size(), 1u);
    EXPECT_EQ(faults(cloud, counter(0)), "");
}
