// Many programs, each printing ten numbered lines a second on a channel of its own: a line
// reaches the cloud as soon with many programs as with a few. Every line arrives once, and
// 99 % of them within two seconds of the time the engine stamped on them; the logins keep
// their pace meanwhile.
#include "e2e/deployment_fixture.hpp"
#include "e2e/numbered_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
constexpr std::int64_t WITHIN_NS = 2'000'000'000;

std::string program_id(int i) { return "paced-" + std::to_string(i); }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// When each numbered line of one channel was first seen, by the test's clock.
struct Arrivals {
    std::map<int, std::int64_t> created_at_ns;
    std::map<int, std::int64_t> seen_at_ns;
    std::vector<int> numbers;  // in arrival order, repeats included
    std::size_t frames_read = 0;

    void take(const FakeWsPeer& channel) {
        auto lines = numbered_lines(channel);
        auto seen = now_ns();
        for (std::size_t i = frames_read; i < lines.size(); ++i) {
            numbers.push_back(lines[i].number);
            created_at_ns.emplace(lines[i].number, lines[i].created_at_ns);
            seen_at_ns.emplace(lines[i].number, seen);
        }
        frames_read = lines.size();
    }
};

class ManyPrograms : public DeploymentTest, public ::testing::WithParamInterface<int> {
protected:
    int programs() const { return GetParam(); }

    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
        std::vector<std::string> ids;
        for (int i = 0; i < programs(); ++i) ids.push_back(program_id(i));
        grant_programs(ids);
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

    void TearDown() override {
        for (int i = 0; i < programs(); ++i) (void)runtime::run_process_blocking(docker({"rm", "-f", program_id(i)}));
        DeploymentTest::TearDown();
    }
};

}  // namespace

TEST_P(ManyPrograms, EveryLineArrivesOnceAndWithinTwoSecondsOfItsStamp) {
    ASSERT_NO_FATAL_FAILURE(start_programs());
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 60s));
    std::vector<std::shared_ptr<FakeWsPeer>> channels;
    for (int i = 0; i < programs(); ++i) {
        channels.push_back(cloud.wait_for_channel("program-log-channel-" + program_id(i), 30s));
        ASSERT_TRUE(channels.back()) << program_id(i);
    }

    std::vector<Arrivals> arrivals(channels.size());
    const auto from_ns = now_ns() + std::chrono::nanoseconds(SETTLE).count();
    const auto to_ns = from_ns + std::chrono::nanoseconds(MEASURED).count();
    std::vector<Clock::time_point> logins{Clock::now()};
    std::size_t logins_seen = cloud.requests("POST", LOGIN).size();
    // Until every line stamped in the measured span has had far longer than its bound.
    for (auto until = Clock::now() + SETTLE + MEASURED + 5s; Clock::now() < until;) {
        for (std::size_t i = 0; i < channels.size(); ++i) arrivals[i].take(*channels[i]);
        if (auto seen = cloud.requests("POST", LOGIN).size(); seen > logins_seen) {
            logins_seen = seen;
            logins.push_back(Clock::now());
        }
        std::this_thread::sleep_for(100ms);
    }
    logins.push_back(Clock::now());

    std::vector<std::int64_t> delays;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(program_id(static_cast<int>(i)));
        const auto& got = arrivals[i];
        ASSERT_FALSE(got.numbers.empty());
        // Once each, and none left out before the last that came.
        auto sorted = got.numbers;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a line came twice";
        EXPECT_EQ(sorted.front(), 1);
        EXPECT_EQ(sorted.back() - sorted.front() + 1, static_cast<int>(sorted.size())) << "a line is missing";
        // Every line stamped in the measured span, and how late it came.
        for (const auto& [number, created] : got.created_at_ns) {
            if (created >= from_ns && created < to_ns) delays.push_back(got.seen_at_ns.at(number) - created);
        }
        // Numbered without a gap up to a line stamped after the span: none of the span is missing.
        EXPECT_GT(got.created_at_ns.rbegin()->second, to_ns) << "lines of the span had not come by the end";
    }
    ASSERT_GE(delays.size(), static_cast<std::size_t>(programs()) * 100) << "too few lines stamped in the span";
    std::sort(delays.begin(), delays.end());
    auto at = [&](double share) { return delays[static_cast<std::size_t>(share * (delays.size() - 1))] / 1e9; };
    const double within = static_cast<double>(std::lower_bound(delays.begin(), delays.end(), WITHIN_NS) - delays.begin()) /
                          static_cast<double>(delays.size());
    EXPECT_GE(within, 0.99) << programs() << " programs, " << delays.size() << " lines: delay p50 " << at(0.5)
                            << " s, p99 " << at(0.99) << " s, max " << delays.back() / 1e9 << " s";
    std::cout << "[ figures  ] " << programs() << " programs, " << delays.size() << " lines: delay p50 " << at(0.5)
              << " s, p99 " << at(0.99) << " s, max " << delays.back() / 1e9 << " s\n";

    std::chrono::milliseconds longest_gap{0};
    for (std::size_t i = 1; i < logins.size(); ++i) {
        longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(logins[i] - logins[i - 1]));
    }
    EXPECT_LE(longest_gap, 8s) << logins.size() - 2 << " logins";
}

INSTANTIATE_TEST_SUITE_P(Programs, ManyPrograms, ::testing::Values(16, 32),
                         [](const auto& info) { return std::to_string(info.param); });
