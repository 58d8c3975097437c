// The main road: the cloud deploys a program through the broker, then stops, starts and
// removes it, and the agent reports its state; the production binary against a real engine
// started inside this test's namespace, so it sees the bundle directories the agent writes.
#include "platform/base64.hpp"
#include "platform/docker_client.hpp"
#include "runtime/run_process.hpp"
#include "support/agent_process.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;
using platform::DockerMethod;
using platform::DockerRequest;

namespace {

const std::string PROGRAM = "numbered";
const std::string REPORT = "/agent/authenticated/programs/report-status";

std::string envelope(const std::string& message_id, const nlohmann::json& message) {
    return nlohmann::json{{"messageId", message_id}, {"payload", base64::encode_standard(message.dump())}}.dump();
}

std::string ack(const std::string& message_id) { return R"({"ack":true,"messageId":")" + message_id + R"("})"; }

class BrokerCommands : public RealEngineTest {
protected:
    static void SetUpTestSuite() {
        // An engine of this namespace's own, on a registry port of this network namespace.
        ::setenv("BRENVIK_TEST_ENGINE_DIR", engine_dir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        (void)runtime::run_process_blocking({std::string(BRENVIK_SOURCE_DIR) + "/tools/engine/stop", engine_dir()});
        std::error_code ignored;
        std::filesystem::remove_all(engine_dir(), ignored);
        std::filesystem::remove(engine_dir() + ".lock", ignored);
    }
    static std::string engine_dir() { return "/tmp/brenvik-e2e-engine-" + std::to_string(::getpid()); }

    std::optional<std::string> state() {
        platform::DockerClient docker(engine().api_socket);
        const DockerRequest inspect{DockerMethod::Get, {"containers", PROGRAM, "json"}, {}};
        auto reply = run_awaitable(docker.send_json(inspect));
        if (!reply) return std::nullopt;
        return (*reply)["State"]["Status"].get<std::string>();
    }

    // The container's state once it has settled on `wanted`, or the last one seen.
    std::optional<std::string> wait_for_state(const std::optional<std::string>& wanted, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto seen = state();
        while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            seen = state();
        }
        return seen;
    }
};

}  // namespace

TEST_F(BrokerCommands, TheCloudDeploysStopsStartsAndRemovesAProgramThroughTheBroker) {
    FakeCloud cloud({.port = 443});
    const std::string channel = "program-log-channel-" + PROGRAM;
    cloud.reply("POST", "/agent/authenticate",
                {.body = R"({"commandAndControlChannel":{"channel":"persistent/agent-1","token":"broker-t0ken"}})"});
    cloud.reply("GET", "/agent/authenticated/web-socket-channels",
                {.body = nlohmann::json::array({{{"url", cloud.channel_url(channel)},
                                                 {"channelName", channel},
                                                 {"channelType", {{"type", "program-log-channel"},
                                                                  {"programId", PROGRAM}}}}})
                             .dump()});
    cloud.reply("GET", "/agent/authenticated/programs",
                {.body = nlohmann::json{{"programs", {{{"id", PROGRAM}, {"name", "Numbered"}}}}}.dump()});
    cloud.reply("GET", "/bundles/numbered.zip",
                {.body = make_zip({{.name = "app/hello.txt", .content = "hello from the bundle\n"}}),
                 .headers = {{"Content-Type", "application/zip"}}});
    for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
                             "/agent/authenticated/builds/set-status/failed", REPORT.c_str()}) {
        cloud.reply("POST", path, {});
    }

    TempDir dir;
    dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: secret-1\n");
    AgentProcess agent({.working_dir = dir.path(),
                        .args = {"start"},
                        .env = {{"SSL_CERT_FILE", TestCa::get().ca_file.string()},
                                {"LOG_FILTER_LEVEL", "info"},
                                {"DOCKER_HOST", "unix://" + engine().api_socket}}});
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";

    const auto prefix = engine().registry + "/";
    broker->send_text(envelope(
        "deploy-1",
        {{"type", "deploy:advise"},
         {"data",
          {{"deviceName", "edge-1"},
           {"buildId", "build-1"},
           {"registry",
            {{"host", engine().registry}, {"username", engine().registry_user}, {"password", engine().registry_password}}},
           {"program",
            {{"id", PROGRAM},
             {"name", "Numbered"},
             {"bundleUrl", cloud.api_base_url() + "/bundles/numbered.zip"},
             {"imageName", engine().image.substr(prefix.size())}}},
           {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}}}}));

    // Acknowledged only once the deployment is over, and then the container runs.
    ASSERT_TRUE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("deploy-1"); }, 180s));
    EXPECT_TRUE(cloud.wait_for_request("POST", "/agent/authenticated/builds/set-status/completed", 1s));
    EXPECT_EQ(state(), "running");
    EXPECT_EQ(read_file("/opt/brenvik/programs/" + PROGRAM + "/app/hello.txt"), "hello from the bundle\n");

    // A state report names the new container.
    bool reported_running = false;
    for (std::size_t nth = 1; nth < 20 && !reported_running; ++nth) {
        auto report = cloud.wait_for_request("POST", REPORT, 15s, nth);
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
    EXPECT_TRUE(agent.wait_for_record("INFO: Successfully removed container " + PROGRAM + ".", 5s));
    EXPECT_FALSE(broker->wait_for_frame([](const Frame& f) { return f.data == ack("remove-1"); }, 3s));

    for (const auto& record : agent.records()) {
        EXPECT_EQ(record.find("broker-t0ken"), std::string::npos) << record;
        EXPECT_EQ(record.find(engine().registry_password), std::string::npos) << record;
    }
}
