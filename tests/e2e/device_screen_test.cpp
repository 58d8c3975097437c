// The production binary's device-screen service on port 80 of its private namespace.
#include "e2e/cloud_device.hpp"
#include "e2e/screen_client.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace std::chrono_literals;
using namespace tolvik::test;

namespace {

// The device name written here is what the browser test later looks for in the rendered page, and
// DOCKER_HOST points the agent at the fake engine.
AgentProcess::Options agent_in(const TempDir& dir, const FakeEngine& engine) {
    dir.write("config/default.yml", DEVICE_CONFIG + "device_name: Hall Screen\n");
    return device_agent(dir, {{"DOCKER_HOST", "unix://" + engine.socket_path()}});
}

// The shell runs the command, and stdout is read in 4096-byte chunks until EOF. The result is
// empty if popen fails, and the exit status is ignored.
std::string run_and_read(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
    return output;
}

// Connections to port 80 that send nothing, opened without waiting for the server (the
// handshakes complete in the background); their
// descriptors are closed when the holder goes.
struct IdleConnections {
    explicit IdleConnections(int count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(SCREEN_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            // Non-blocking sockets make connect() return at once, and its result is not checked. A
            // failed socket() stops the loop early, so fds.size() tells how many were opened.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            fds.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~IdleConnections() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

}  // namespace

TEST(DeviceScreen, BrowserShowsTheDeviceNameAppsAndOnlineState) {
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    // Two containers are listed: one labelled visible with an app URL, and one labelled invisible
    // that the page must leave out.
    engine.reply("GET", "/v1.43/containers/json",
                 FakeReply::json(200, nlohmann::json::parse(R"([
                     {"Names":["/p1"],"State":"running","Labels":{"zqv.app.appUrl":"http://127.0.0.1:8080/",
                      "zqv.app.isVisible":"true","zqv.app.appName":"Kiosk App","zqv.app.appIcon":"none"}},
                     {"Names":["/p2"],"State":"running","Labels":{"zqv.app.appUrl":"none",
                      "zqv.app.isVisible":"false","zqv.app.appName":"Hidden App"}}])")));
    TempDir dir;
    AgentProcess agent(agent_in(dir, engine));
    // Online mode is awaited first, so "/state" is expected to report online.
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    ASSERT_TRUE(wait_until_served(60s));

    // Both protocols are served on the same port and must give the same index and asset answers.
    for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
        const auto index = fetch(SCREEN_PORT, protocol, "/");
        EXPECT_EQ(index.status, 200) << protocol_name(protocol);
        EXPECT_THAT(index.body, testing::HasSubstr("<title>Brenvik OS</title>")) << protocol_name(protocol);
        EXPECT_EQ(fetch(SCREEN_PORT, protocol, "/assets/index-3b9d8aa6.js").header("content-type"),
                  "application/javascript");
    }

    // The budget lets the page's script run its first "/apps" and "/state" requests.
    TempDir profile;
    // A separate profile directory and the virtual-time budget let the page's scripts fetch before
    // the DOM is dumped; stderr is discarded.
    const auto dom = run_and_read("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                                  profile.path().string() +
                                  " --virtual-time-budget=5000 --dump-dom http://127.0.0.1/ 2>/dev/null");
    EXPECT_THAT(dom, testing::HasSubstr(R"(<h1 class="device-name" id="device-name">Hall Screen</h1>)"));
    EXPECT_THAT(dom, testing::HasSubstr(R"(<span class="connection online" id="connection">online</span>)"));
    EXPECT_THAT(dom, testing::HasSubstr(R"(<a class="tile" href="http://127.0.0.1:8080/">)"));
    EXPECT_THAT(dom, testing::HasSubstr("Kiosk App"));
    EXPECT_THAT(dom, testing::Not(testing::HasSubstr("Hidden App")));
}

TEST(DeviceScreen, TakenPortIsLoggedAndTheAgentRunsOn) {
    boost::asio::io_context io;
    // The test holds the port on every IPv4 address before the agent starts, so the agent's bind
    // must fail.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), SCREEN_PORT});
    taken.listen();
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    TempDir dir;
    AgentProcess agent(agent_in(dir, engine));
    ASSERT_TRUE(agent.wait_for_record("ERROR: error binding to 0.0.0.0:80: Address already in use", 60s));
    // The logins so far are counted, and one more is awaited as proof that the agent kept working
    // after the bind failure.
    const auto logins = cloud.requests("POST", "/agent/authenticate").size();
    EXPECT_TRUE(cloud.wait_for_request("POST", "/agent/authenticate", 15s, logins + 1)) << "the agent logs in on";
    // A zero-time wait only checks that the process has not exited.
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
}

// The agent runs with 1024 descriptors, as a service usually does, and 2000 clients connect
// and say nothing: a fresh client is still served at once and the agent stays online.
TEST(DeviceScreen, FreshClientIsServedBesideTwoThousandIdleConnections) {
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    TempDir dir;
    AgentProcess agent(agent_in(dir, engine));
    const rlimit descriptors{1024, 1024};
    // The agent's limit is lowered after it has started but before it goes online, so the service
    // runs under 1024 descriptors.
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0);
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    ASSERT_TRUE(wait_until_served(60s));

    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The test's own soft limit is raised to its hard limit, because it holds 2000 idle sockets
    // plus its own descriptors; 2100 leaves that margin.
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_cur, 2100u);
    // These are more connections than the agent's 1024 descriptors allow, so its accept loop must
    // cope with exhaustion.
    IdleConnections idle(2000);
    ASSERT_EQ(idle.fds.size(), 2000u);

    const auto asked = std::chrono::steady_clock::now();
    // "/state" is answered from memory while the mode is free, so a slow reply here points to the
    // accept path.
    const auto fresh = fetch(SCREEN_PORT, Protocol::Http1, "/state");
    EXPECT_EQ(fresh.body, R"({"state":"online"})");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the fresh client waited";
    const auto logins = cloud.requests("POST", "/agent/authenticate").size();
    EXPECT_TRUE(cloud.wait_for_request("POST", "/agent/authenticate", 15s, logins + 1)) << "the agent logs in on";
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
    // No fall back to autonomous mode may occur while the idle connections press on the agent.
    EXPECT_EQ(agent.count("INFO: Transitioning from online mode to autonomous mode."), 0u);
}
