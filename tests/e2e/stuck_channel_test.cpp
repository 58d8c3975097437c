// A log channel whose cloud side stops reading, as one behind a NAT that silently forgot
// the connection: the socket buffers fill and the production binary's writes to it can go
// no further. Everything that does not need that channel goes on (logins, port 80, another
// program's deployment), and once the stuck connection is given up the program's lines
// flow again on a new one, none of them lost.
#include "e2e/deployment_fixture.hpp"
#include "integration/web_server/web_server_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string CHATTY = "chatty";
const std::string CHATTY_CHANNEL = "program-log-channel-" + CHATTY;
const std::string SECOND = "second";
const std::string SECOND_CHANNEL = "program-log-channel-" + SECOND;
const std::string LOGIN = "/agent/authenticate";

// About 8 KB a line, 50 lines a second: "line N xxxx...".
constexpr std::string_view CHATTY_COMMAND =
    R"(["/bin/sh", "-c", "p=$(head -c 8000 /dev/zero | tr '\\0' x); i=1; while :; do echo \"line $i $p\"; i=$((i + 1)); usleep 20000; done"])";

// The numbered lines a channel has carried, read frame by frame as they come.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<FakeWsPeer> channel) : channel_(std::move(channel)) {}

    const std::set<int>& numbers() {
        auto frames = channel_->frames();
        for (; read_ < frames.size(); ++read_) {
            const auto& frame = frames[read_];
            if (frame.kind != FrameKind::Text) continue;
            auto outer = nlohmann::json::parse(frame.data);
            auto inner = base64::decode_standard(outer.at("payload").get<std::string>());
            if (!inner) continue;
            auto body = nlohmann::json::parse(*inner).at("body").get<std::string>();
            if (body.rfind("line ", 0) != 0) continue;
            numbers_.insert(std::atoi(body.c_str() + 5));
        }
        return numbers_;
    }

    int highest() { return numbers().empty() ? 0 : *numbers().rbegin(); }

    // Waits until the channel has carried a line numbered `number` or higher.
    bool wait_for(int number, std::chrono::seconds limit) {
        for (auto deadline = Clock::now() + limit; highest() < number;) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(1s);
        }
        return true;
    }

private:
    std::shared_ptr<FakeWsPeer> channel_;
    std::size_t read_ = 0;
    std::set<int> numbers_;
};

// When each login reached the cloud, noted from another thread for as long as it lives.
class LoginTimes {
public:
    explicit LoginTimes(FakeCloud& cloud) : watcher_([this, &cloud] {
        std::size_t seen = cloud.requests("POST", LOGIN).size();
        while (!stop_) {
            std::this_thread::sleep_for(100ms);
            auto now = cloud.requests("POST", LOGIN).size();
            std::lock_guard lock(mutex_);
            for (; seen < now; ++seen) times_.push_back(Clock::now());
        }
    }) {}
    ~LoginTimes() {
        stop_ = true;
        watcher_.join();
    }

    // The longest stretch without a login between `from` and `to`.
    Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        Clock::duration longest{};
        auto previous = from;
        for (auto at : times_) {
            if (at < from || at > to) continue;
            longest = std::max(longest, at - previous);
            previous = at;
        }
        return std::max(longest, to - previous);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// A peer that still writes while it reads nothing: an unasked pong every second, which
// keeps its channel alive in the keep-alive's eyes, so only the stuck write itself can
// end the connection.
class Heartbeat {
public:
    explicit Heartbeat(std::shared_ptr<FakeWsPeer> peer) : beating_([this, peer] {
        while (!stop_) {
            peer->send_pong();
            std::this_thread::sleep_for(1s);
        }
    }) {}
    ~Heartbeat() {
        stop_ = true;
        beating_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread beating_;
};

class StuckChannel : public DeploymentTest {
protected:
    void SetUp() override {
        DeploymentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        link_standard_docker_socket();
        ASSERT_NO_FATAL_FAILURE(push_chatty_image());
        nlohmann::json grants = nlohmann::json::array();
        for (const auto& program : {CHATTY, SECOND}) {
            grants.push_back({{"url", cloud.channel_url("program-log-channel-" + program)},
                              {"channelName", "program-log-channel-" + program},
                              {"channelType", {{"type", "program-log-channel"}, {"programId", program}}}});
        }
        cloud.reply("GET", "/agent/authenticated/web-socket-channels", {.body = grants.dump()});
        cloud.reply("GET", "/agent/authenticated/programs",
                    {.body = nlohmann::json{{"programs", {{{"id", CHATTY}, {"name", "Chatty"}},
                                                          {{"id", SECOND}, {"name", "Second"}}}}}
                                 .dump()});
    }

    void push_chatty_image() { push_image_with_command("brenvik/chatty:latest", CHATTY_COMMAND); }

    bool runs(const std::string& container, std::chrono::seconds limit) const {
        platform::DockerClient docker(engine().api_socket);
        const platform::DockerRequest inspect{platform::DockerMethod::Get, {"containers", container, "json"}, {}};
        for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
            auto reply = run_awaitable(docker.send_json(inspect));
            if (reply && (*reply)["State"]["Status"] == "running") return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(StuckChannel, OneChannelThatStopsReadingHoldsUpNothingElseAndLosesNoLine) {
    auto agent = start_agent();
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    const auto registry_prefix = engine().registry + "/";
    broker->send_text(envelope("deploy-chatty", deployment_of(CHATTY, "brenvik/chatty:latest", "build-chatty")));
    ASSERT_TRUE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("deploy-chatty"); }, 180s));
    auto first = cloud.wait_for_channel(CHATTY_CHANNEL, 30s);
    ASSERT_TRUE(first);
    LineReader before(first);
    ASSERT_TRUE(before.wait_for(100, 60s)) << "the chatty program's lines do not arrive";

    LoginTimes logins(cloud);
    const auto stuck_at = Clock::now();
    first->stop_reading();
    Heartbeat heartbeat(first);
    // Long enough for the socket buffers to fill and a write to wait on them.
    std::this_thread::sleep_for(30s);

    auto asked = Clock::now();
    auto state = fetch(80, Protocol::Http1, "/state");
    EXPECT_EQ(state.status, 200) << "port 80 does not answer while a channel is stuck";
    EXPECT_LT(Clock::now() - asked, 15s);
    EXPECT_LT(logins.longest_gap(stuck_at, Clock::now()), 10s) << "logins stopped while a channel is stuck";

    const auto deploying = Clock::now();
    broker->send_text(envelope("deploy-second", deployment_of(SECOND, engine().image.substr(registry_prefix.size()),
                                                              "build-second")));
    EXPECT_TRUE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("deploy-second"); }, 60s))
        << "another program's deployment is not acknowledged within 60 s";
    EXPECT_TRUE(runs(SECOND, 5s)) << "another program's deployment is not done within 60 s";
    EXPECT_LT(Clock::now() - deploying, 65s);
    // Logins go on through and after the deployment; a command holds the online check for
    // as long as it is handled, so the gap may be that long.
    std::this_thread::sleep_for(10s);
    EXPECT_LT(logins.longest_gap(stuck_at, Clock::now()), 40s) << "logins stopped while a channel is stuck";

    // The stuck connection is given up and the channel opened afresh; its lines flow again
    // and, with the resent overlap, none is missing.
    auto second = cloud.wait_for_channel(CHATTY_CHANNEL, 60s, 2);
    ASSERT_TRUE(second) << "the stuck channel was never opened again";
    LineReader after(second);
    const int last_before = before.highest();
    ASSERT_TRUE(after.wait_for(last_before + 500, 120s)) << "the lines do not flow on the new connection";
    std::set<int> seen = before.numbers();
    seen.insert(after.numbers().begin(), after.numbers().end());
    std::vector<int> missing;
    for (int n = 1; n <= *seen.rbegin(); ++n) {
        if (!seen.contains(n)) missing.push_back(n);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, the first " << missing.front();
}
