// The board's SD card under write load: every fsync and fdatasync of the agent takes 1.5 s
// (a preloaded shim), and four programs print twenty numbered lines a second each. The
// position saves behind the log batches must hold up no one but themselves: the logins
// keep their pace, a fresh screen gets "/index.html" at once, and every line of every
// program reaches its channel, in order, none lost.
#include "e2e/deployment_fixture.hpp"
#include "e2e/numbered_lines.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PROGRAMS = 4;
// Twenty lines a second for half a minute.
constexpr int LINES = 600;
const std::string LOGIN = "/agent/authenticate";

std::string program_id(int i) { return "slow-disk-" + std::to_string(i); }

// Spawns the agent with the calling thread bound to two cores, as on the board: the agent
// runs one worker per core it may use.
std::unique_ptr<AgentProcess> on_two_cores(const std::function<std::unique_ptr<AgentProcess>()>& start) {
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof two, &two);
    auto agent = start();
    sched_setaffinity(0, sizeof before, &before);
    return agent;
}

// Seconds a fresh client waits for "/index.html" from port 80, or a negative number when
// it got no answer.
double fresh_index_seconds() {
    auto ran = runtime::run_process_blocking({"curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code} %{time_total}",
                                              "http://127.0.0.1/index.html"});
    if (!ran || ran->stdout_text.rfind("200 ", 0) != 0) return -1;
    return std::stod(ran->stdout_text.substr(4));
}

class SlowDisk : public DeploymentTest {
protected:
    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
        std::vector<std::string> ids;
        for (int i = 0; i < PROGRAMS; ++i) ids.push_back(program_id(i));
        grant_programs(ids);
    }

    // The programs' containers, named by their IDs as a deployment names them; each prints
    // its numbered lines and then stays up.
    void start_programs() const {
        auto pulled = runtime::run_process_blocking(docker({"pull", "-q", engine().image}));
        ASSERT_TRUE(pulled && pulled->exit_code == 0) << (pulled ? pulled->stderr_text : pulled.error());
        const std::string script = "i=1; while [ $i -le " + std::to_string(LINES) +
                                   " ]; do echo line $i; i=$((i + 1)); sleep 0.05; done; exec sleep 100000";
        for (int i = 0; i < PROGRAMS; ++i) {
            auto ran = runtime::run_process_blocking(
                docker({"run", "-d", "--name", program_id(i), engine().image, "/bin/sh", "-c", script}));
            ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error());
        }
    }

    // Whether every program has printed its last line.
    bool all_printed() const {
        for (int i = 0; i < PROGRAMS; ++i) {
            auto last = runtime::run_process_blocking(docker({"logs", "--tail", "1", program_id(i)}));
            if (!last || last->stdout_text != "line " + std::to_string(LINES) + "\n") return false;
        }
        return true;
    }

    void TearDown() override {
        for (int i = 0; i < PROGRAMS; ++i) (void)runtime::run_process_blocking(docker({"rm", "-f", program_id(i)}));
        DeploymentTest::TearDown();
    }
};

// A sanitized agent's runtime wants to be the first library loaded and ends the process
// otherwise; the shim comes before it, and interposes nothing the runtime needs.
std::string asan_options_beside_the_shim() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return (inherited && *inherited ? std::string(inherited) + ":" : std::string()) + "verify_asan_link_order=0";
}

}  // namespace

TEST_F(SlowDisk, FlushesOfASecondAndAHalfHoldUpNeitherLoginsNorTheScreenNorTheLogs) {
    ASSERT_NO_FATAL_FAILURE(start_programs());
    auto agent = on_two_cores([&] {
        return std::make_unique<AgentProcess>(device_agent(dir, {{"DOCKER_HOST", "unix://" + engine().api_socket},
                                                                 {"LD_PRELOAD", SLOW_FLUSH_LIBRARY},
                                                                 {"ASAN_OPTIONS", asan_options_beside_the_shim()},
                                                                 {"BRENVIK_TEST_FLUSH_DELAY_MS", "1500"}}));
    });
    ASSERT_TRUE(agent->wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    std::vector<std::shared_ptr<FakeWsPeer>> channels;
    for (int i = 0; i < PROGRAMS; ++i) {
        channels.push_back(cloud.wait_for_channel("program-log-channel-" + program_id(i), 30s));
        ASSERT_TRUE(channels.back()) << program_id(i);
    }

    // While the programs print, and until their lines have arrived: the logins' times (seen
    // to within a fifth of a second) and a fresh client's wait for the screen, once a second.
    auto all_arrived = [&] {
        return std::all_of(channels.begin(), channels.end(), [](const auto& channel) {
            auto lines = numbered_lines(*channel);
            return !lines.empty() && lines.back().number >= LINES;
        });
    };
    std::vector<Clock::time_point> logins{Clock::now()};
    std::size_t logins_seen = cloud.requests("POST", LOGIN).size();
    double slowest_index = 0;
    auto next_check = Clock::now();
    // A loaded machine prints more slowly than asked: the lines have 20 s from the end of
    // the printing to arrive.
    auto deadline = Clock::now() + std::chrono::seconds(LINES / 20 * 3);
    bool printed = false;
    while (!all_arrived() && Clock::now() < deadline) {
        if (auto seen = cloud.requests("POST", LOGIN).size(); seen > logins_seen) {
            logins_seen = seen;
            logins.push_back(Clock::now());
        }
        if (Clock::now() >= next_check) {
            auto seconds = fresh_index_seconds();
            slowest_index = seconds < 0 ? 99 : std::max(slowest_index, seconds);
            if (!printed && all_printed()) {
                printed = true;
                deadline = std::min(deadline, Clock::now() + 20s);
            }
            next_check = Clock::now() + 1s;
        }
        std::this_thread::sleep_for(200ms);
    }
    if (!all_arrived()) { EXPECT_TRUE(printed) << "the programs did not print all their lines in time"; }
    logins.push_back(Clock::now());

    std::chrono::milliseconds longest_gap{0};
    for (std::size_t i = 1; i < logins.size(); ++i) {
        longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(logins[i] - logins[i - 1]));
    }
    EXPECT_LE(longest_gap, 8s) << logins.size() - 2 << " logins";
    EXPECT_LE(slowest_index, 1.0) << "seconds for a fresh client's /index.html";
    for (int i = 0; i < PROGRAMS; ++i) {
        SCOPED_TRACE(program_id(i));
        auto lines = numbered_lines(*channels[i]);
        std::vector<int> numbers;
        for (const auto& line : lines) numbers.push_back(line.number);
        std::vector<int> expected(LINES);
        for (int n = 0; n < LINES; ++n) expected[n] = n + 1;
        EXPECT_EQ(numbers.size(), expected.size());
        EXPECT_TRUE(numbers == expected) << "the last line that arrived: " << (numbers.empty() ? 0 : numbers.back());
    }
}
