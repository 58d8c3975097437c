// Many programs, each printing ten numbered lines a second on a channel of its own: a line
// reaches the cloud as soon with many programs as with a few, and waits for nothing but its
// own channel: not for another program's channel that is slow to open, nor for the
// keep-alive's pauses while every channel answers its pings late. Every line arrives once,
// and 99 % of them within two seconds of the time the engine stamped on them; the logins
// keep their pace meanwhile.
#include "e2e/deployment_fixture.hpp"
#include "e2e/numbered_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;

namespace {

using Clock = std::chrono::steady_clock;

const std::string LOGIN = "/agent/authenticate";
// The pipeline settles after its first lines: measured from then on, for this long.
constexpr auto SETTLE = 12s;
constexpr auto MEASURED = 20s;
// Lines stamped by the end of a span have had this long to come when they are counted.
constexpr auto AFTERWARDS = 5s;
constexpr std::int64_t WITHIN_NS = 2'000'000'000;

std::string program_id(int i) { return "paced-" + std::to_string(i); }
std::string channel_of(const std::string& program) { return "program-log-channel-" + program; }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// When each numbered line of one channel was first seen, by the test's clock: when the
// frame was among the channel's, not when the test got round to reading it. Only the frames
// that came since the last look are read, so the looks cost the same at the end of a run as
// at its start: under a sanitizer, reading every frame again at each look made the last
// lines of a long run seem late.
struct Arrivals {
    std::map<int, std::int64_t> created_at_ns;
    std::map<int, std::int64_t> seen_at_ns;
    std::vector<int> numbers;  // in arrival order, repeats included
    std::size_t frames_read = 0;

    void take(const FakeWsPeer& channel) {
        auto frames = channel.frames();
        auto seen = now_ns();
        for (std::size_t i = frames_read; i < frames.size(); ++i) {
            auto line = numbered_line(frames[i]);
            if (!line) continue;
            numbers.push_back(line->number);
            created_at_ns.emplace(line->number, line->created_at_ns);
            seen_at_ns.emplace(line->number, seen);
        }
        frames_read = frames.size();
    }
};

class ManyProgramsTest : public DeploymentTest {
protected:
    virtual int programs() const = 0;

    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
        grant_programs(ids(programs()));
    }

    static std::vector<std::string> ids(int count) {
        std::vector<std::string> listed;
        for (int i = 0; i < count; ++i) listed.push_back(program_id(i));
        return listed;
    }

    // The programs' containers, named by their IDs as a deployment names them; each prints
    // "line N" ten times a second for as long as it runs.
    void start_programs() const {
        auto pulled = runtime::run_process_blocking(docker({"pull", "-q", engine().image}));
        ASSERT_TRUE(pulled && pulled->exit_code == 0) << (pulled ? pulled->stderr_text : pulled.error());
        const std::string script = "i=1; while true; do echo line $i; i=$((i + 1)); sleep 0.1; done";
        for (int i = 0; i < programs(); ++i) {
            auto ran = runtime::run_process_blocking(
                docker({"run", "-d", "--name", program_id(i), engine().image, "/bin/sh", "-c", script}));
            ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error());
        }
    }

    // The agent online, and the first connection of every program's channel.
    std::unique_ptr<AgentProcess> start_agent_and_wait_for_channels() {
        auto agent = start_agent();
        EXPECT_TRUE(agent->wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 60s));
        for (int i = 0; i < programs(); ++i) {
            channels.push_back(cloud.wait_for_channel(channel_of(program_id(i)), 30s));
            EXPECT_TRUE(channels.back()) << program_id(i);
            if (!channels.back()) return nullptr;
        }
        arrivals.resize(channels.size());
        return agent;
    }

    // Takes the lines as they come, ten times a second, until `done` says so; `each` runs
    // at every look. The logins' times are noted meanwhile.
    void follow(const std::function<bool()>& done, const std::function<void()>& each = {}) {
        logins.push_back(Clock::now());
        std::size_t logins_seen = cloud.requests("POST", LOGIN).size();
        while (!done()) {
            for (std::size_t i = 0; i < channels.size(); ++i) arrivals[i].take(*channels[i]);
            if (auto seen = cloud.requests("POST", LOGIN).size(); seen > logins_seen) {
                logins_seen = seen;
                logins.push_back(Clock::now());
            }
            if (each) each();
            std::this_thread::sleep_for(100ms);
        }
        logins.push_back(Clock::now());
    }

    void follow_for(Clock::duration span, const std::function<void()>& each = {}) {
        const auto until = Clock::now() + span;
        follow([&] { return Clock::now() >= until; }, each);
    }

    // Every program's lines came once each, none left out, up to one stamped after `to_ns`;
    // 99 % of those stamped from `from_ns` to `to_ns` came within two seconds of their stamp.
    void expect_every_line_once_and_in_time(std::int64_t from_ns, std::int64_t to_ns, std::size_t at_least) {
        std::vector<std::int64_t> delays;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            SCOPED_TRACE(program_id(static_cast<int>(i)));
            const auto& got = arrivals[i];
            ASSERT_FALSE(got.numbers.empty());
            auto sorted = got.numbers;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a line came twice";
            EXPECT_EQ(sorted.front(), 1);
            EXPECT_EQ(sorted.back() - sorted.front() + 1, static_cast<int>(sorted.size())) << "a line is missing";
            for (const auto& [number, created] : got.created_at_ns) {
                if (created >= from_ns && created < to_ns) delays.push_back(got.seen_at_ns.at(number) - created);
            }
            // Numbered without a gap up to a line stamped after the span: none of the span is missing.
            EXPECT_GT(got.created_at_ns.rbegin()->second, to_ns) << "lines of the span had not come by the end";
        }
        ASSERT_GE(delays.size(), at_least) << "too few lines stamped in the span";
        std::sort(delays.begin(), delays.end());
        auto at = [&](double share) { return delays[static_cast<std::size_t>(share * (delays.size() - 1))] / 1e9; };
        const double within =
            static_cast<double>(std::lower_bound(delays.begin(), delays.end(), WITHIN_NS) - delays.begin()) /
            static_cast<double>(delays.size());
        EXPECT_GE(within, 0.99) << programs() << " programs, " << delays.size() << " lines: delay p50 " << at(0.5)
                                << " s, p99 " << at(0.99) << " s, max " << delays.back() / 1e9 << " s";
        std::cout << "[ figures  ] " << programs() << " programs, " << delays.size() << " lines: delay p50 "
                  << at(0.5) << " s, p99 " << at(0.99) << " s, max " << delays.back() / 1e9 << " s\n";
    }

    void expect_logins_kept_their_pace() const {
        std::chrono::milliseconds longest_gap{0};
        for (std::size_t i = 1; i < logins.size(); ++i) {
            longest_gap = std::max(longest_gap,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(logins[i] - logins[i - 1]));
        }
        EXPECT_LE(longest_gap, 8s) << logins.size() << " logins";
    }

    // Settles, measures over MEASURED and checks every line of it.
    void measure_steady_pace(const std::function<void()>& each = {}) {
        const auto from_ns = now_ns() + std::chrono::nanoseconds(SETTLE).count();
        const auto to_ns = from_ns + std::chrono::nanoseconds(MEASURED).count();
        follow_for(SETTLE + MEASURED + AFTERWARDS, each);
        expect_every_line_once_and_in_time(from_ns, to_ns, static_cast<std::size_t>(programs()) * 100);
        expect_logins_kept_their_pace();
    }

    void TearDown() override {
        for (int i = 0; i <= programs(); ++i) (void)runtime::run_process_blocking(docker({"rm", "-f", program_id(i)}));
        DeploymentTest::TearDown();
    }

    std::vector<std::shared_ptr<FakeWsPeer>> channels;
    std::vector<Arrivals> arrivals;
    std::vector<Clock::time_point> logins;
};

class ManyPrograms : public ManyProgramsTest, public ::testing::WithParamInterface<int> {
protected:
    int programs() const override { return GetParam(); }
};

class SixteenPrograms : public ManyProgramsTest {
protected:
    int programs() const override { return 16; }
};

}  // namespace

TEST_P(ManyPrograms, EveryLineArrivesOnceAndWithinTwoSecondsOfItsStamp) {
    ASSERT_NO_FATAL_FAILURE(start_programs());
    auto agent = start_agent_and_wait_for_channels();
    ASSERT_TRUE(agent);
    measure_steady_pace();
}

INSTANTIATE_TEST_SUITE_P(Programs, ManyPrograms, ::testing::Values(16, 32),
                         [](const auto& info) { return std::to_string(info.param); });

// A seventeenth program is deployed whose new channel's handshake the cloud answers only
// after ten seconds: the deployment waits for it, the others' lines do not. Measured over
// the wait: once the channel is in, the deployment and the new channel restart the pipeline,
// which holds back the lines just before each restart for a moment of their own.
TEST_F(SixteenPrograms, AChannelSlowToOpenHoldsUpNoOtherProgramsLines) {
    ASSERT_NO_FATAL_FAILURE(start_programs());
    auto agent = start_agent_and_wait_for_channels();
    ASSERT_TRUE(agent);
    auto broker = cloud.wait_for_broker(30s);
    ASSERT_TRUE(broker);
    follow_for(SETTLE);

    const std::string newcomer = program_id(programs());
    constexpr auto HANDSHAKE = 10s;
    cloud.channel_handshake_delay(channel_of(newcomer), HANDSHAKE);
    grant_programs(ids(programs() + 1));
    const auto prefix = engine().registry + "/";
    const auto from_ns = now_ns();
    const auto sent = Clock::now();
    broker->send_text(envelope("deploy-17", deployment_of(newcomer, engine().image.substr(prefix.size()), "build-17")));
    const auto limit = sent + 180s;
    follow([&] { return cloud.wait_for_channel(channel_of(newcomer), 0ms) || Clock::now() > limit; });
    const auto to_ns = now_ns();
    EXPECT_GE(Clock::now() - sent, HANDSHAKE - 1s) << "the channel opened before its handshake was answered";
    follow([&] { return broker->wait_for_frame([](const Frame& f) { return f.data == ack("deploy-17"); }, 0ms) ||
                        Clock::now() > limit; });
    ASSERT_LT(Clock::now(), limit) << "the deployment was not acknowledged";
    follow_for(AFTERWARDS);

    // Every second of the wait at half the programs' pace, as the steady measurement asks:
    // beside a loaded suite their containers print fewer than ten lines a second.
    const auto waited_s = (to_ns - from_ns) / 1'000'000'000;
    expect_every_line_once_and_in_time(from_ns, to_ns, static_cast<std::size_t>(programs() * 5 * waited_s));
    // The logins wait for the deployment's handler, as every command-side task does.
}

// Every channel's pongs come four seconds after their pings, as on an uplink that the log
// frames fill: each keep-alive pass finds pings unanswered and pauses after them.
TEST_F(SixteenPrograms, PongsThatComeLateHoldUpNoLine) {
    for (int i = 0; i < programs(); ++i) cloud.channel_pong_delay(channel_of(program_id(i)), 4s);
    ASSERT_NO_FATAL_FAILURE(start_programs());
    auto agent = start_agent_and_wait_for_channels();
    ASSERT_TRUE(agent);

    bool held = false;
    measure_steady_pace([&] {
        for (int i = 0; i < programs() && !held; ++i) held = holds_its_position(program_id(i));
    });
    EXPECT_TRUE(held) << "the pongs were never late enough to hold a position";
    for (int i = 0; i < programs(); ++i) {
        EXPECT_EQ(cloud.wait_for_channel(channel_of(program_id(i)), 0ms, 2), nullptr)
            << program_id(i) << "'s channel was opened again";
    }
}
