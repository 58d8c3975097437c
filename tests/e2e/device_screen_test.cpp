// The production binary's device-screen service on port 80 of its private namespace.
#include "e2e/cloud_device.hpp"
#include "integration/web_server/web_server_fixture.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tolvik::test;

namespace {

constexpr unsigned short SCREEN_PORT = 80;

AgentProcess::Options agent_in(const TempDir& dir, const FakeEngine& engine) {
    dir.write("config/default.yml", DEVICE_CONFIG + "device_name: Hall Screen\n");
    return device_agent(dir, {{"DOCKER_HOST", "unix://" + engine.socket_path()}});
}

bool wait_until_served(std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (fetch(SCREEN_PORT, Protocol::Http1, "/state").status == 200) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string run_and_read(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
    return output;
}

}  // namespace

TEST(DeviceScreen, BrowserShowsTheDeviceNameAppsAndOnlineState) {
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    engine.reply("GET", "/v1.43/containers/json",
                 FakeReply::json(200, nlohmann::json::parse(R"([
                     {"Names":["/p1"],"State":"running","Labels":{"zqv.app.appUrl":"http://127.0.0.1:8080/",
                      "zqv.app.isVisible":"true","zqv.app.appName":"Kiosk App","zqv.app.appIcon":"none"}},
                     {"Names":["/p2"],"State":"running","Labels":{"zqv.app.appUrl":"none",
                      "zqv.app.isVisible":"false","zqv.app.appName":"Hidden App"}}])")));
    TempDir dir;
    AgentProcess agent(agent_in(dir, engine));
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    ASSERT_TRUE(wait_until_served(60s));

    for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
        const auto index = fetch(SCREEN_PORT, protocol, "/");
        EXPECT_EQ(index.status, 200) << protocol_name(protocol);
        EXPECT_THAT(index.body, testing::HasSubstr("<title>Brenvik OS</title>")) << protocol_name(protocol);
        EXPECT_EQ(fetch(SCREEN_PORT, protocol, "/assets/index-3b9d8aa6.js").header("content-type"),
                  "application/javascript");
    }

    // The budget lets the page's script run its first "/apps" and "/state" requests.
    TempDir profile;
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
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), SCREEN_PORT});
    taken.listen();
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    TempDir dir;
    AgentProcess agent(agent_in(dir, engine));
    ASSERT_TRUE(agent.wait_for_record("ERROR: error binding to 0.0.0.0:80: Address already in use", 60s));
    const auto logins = cloud.requests("POST", "/agent/authenticate").size();
    EXPECT_TRUE(cloud.wait_for_request("POST", "/agent/authenticate", 15s, logins + 1)) << "the agent logs in on";
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
}
