#pragma once
// What the end-to-end tests of the main road share: a real engine started inside the
// test's namespace (so it sees the bundle directories the agent writes), a fake cloud on
// port 443 that grants one log channel and assigns one program, and the broker envelopes
// that deploy it.
#include "e2e/cloud_device.hpp"
#include "platform/base64.hpp"
#include "platform/docker_client.hpp"
#include "runtime/run_process.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tolvik::test {

inline const std::string PROGRAM = "numbered";
inline const std::string PROGRAM_CHANNEL = "program-log-channel-" + PROGRAM;
inline const std::string STATE_REPORT = "/agent/authenticated/programs/report-status";
// The log tails always talk to the engine at the standard socket path.
inline const std::filesystem::path STANDARD_DOCKER_SOCKET = "/var/run/docker.sock";

inline std::string envelope(const std::string& message_id, const nlohmann::json& message) {
    return nlohmann::json{{"messageId", message_id}, {"payload", base64::encode_standard(message.dump())}}.dump();
}

inline std::string ack(const std::string& message_id) {
    return R"({"ack":true,"messageId":")" + message_id + R"("})";
}

// Whether the program's stored position is held, as the keep-alive holds it while its
// channel's pings go unanswered.
inline bool holds_its_position(const std::string& program) {
    std::ifstream file("/opt/brenvik/programs/log_positions/" + program + ".json");
    auto positions = nlohmann::json::parse(file, nullptr, false);
    return positions.is_object() && positions.value("refresh_tailing", false);
}

class DeploymentTest : public RealEngineTest {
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

    void SetUp() override {
        RealEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        accept_logins(cloud, "broker-t0ken");
        cloud.reply("GET", "/agent/authenticated/web-socket-channels",
                    {.body = nlohmann::json::array({{{"url", cloud.channel_url(PROGRAM_CHANNEL)},
                                                     {"channelName", PROGRAM_CHANNEL},
                                                     {"channelType", {{"type", "program-log-channel"},
                                                                      {"programId", PROGRAM}}}}})
                                 .dump()});
        cloud.reply("GET", "/agent/authenticated/programs",
                    {.body = nlohmann::json{{"programs", {{{"id", PROGRAM}, {"name", "Numbered"}}}}}.dump()});
        cloud.reply("GET", "/bundles/numbered.zip",
                    {.body = make_zip({{.name = "app/hello.txt", .content = "hello from the bundle\n"}}),
                     .headers = {{"Content-Type", "application/zip"}}});
        for (const char* path : {"/agent/authenticated/builds/add-log",
                                 "/agent/authenticated/builds/set-status/completed",
                                 "/agent/authenticated/builds/set-status/failed", STATE_REPORT.c_str()}) {
            cloud.reply("POST", path, {});
        }
        dir.write("config/default.yml", DEVICE_CONFIG);
    }

    // Points the standard socket path, where the log tails look, at this test's engine.
    void link_standard_docker_socket() const {
        std::error_code ignored;
        std::filesystem::remove(STANDARD_DOCKER_SOCKET, ignored);
        std::filesystem::create_symlink(engine().api_socket, STANDARD_DOCKER_SOCKET);
    }

    // The test engine's own docker command line, ending in `args`.
    std::vector<std::string> docker(std::vector<std::string> args) const {
        std::vector<std::string> argv{"/usr/bin/docker", "-H", "unix://" + engine().engine_socket, "--config",
                                      engine_dir() + "/client"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The cloud assigns the device these programs and grants each its log channel.
    void grant_programs(const std::vector<std::string>& program_ids) {
        nlohmann::json grants = nlohmann::json::array();
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& id : program_ids) {
            const auto channel = "program-log-channel-" + id;
            grants.push_back({{"url", cloud.channel_url(channel)},
                              {"channelName", channel},
                              {"channelType", {{"type", "program-log-channel"}, {"programId", id}}}});
            listed.push_back({{"id", id}, {"name", id}});
        }
        cloud.reply("GET", "/agent/authenticated/web-socket-channels", {.body = grants.dump()});
        cloud.reply("GET", "/agent/authenticated/programs", {.body = nlohmann::json{{"programs", listed}}.dump()});
    }

    // An image of the test image's own with `command` as its command (a JSON array), pushed
    // to the test registry as "{registry}/{name}".
    void push_image_with_command(const std::string& name, std::string_view command) {
        const std::string docker = "/usr/bin/docker";
        const std::string host = "unix://" + engine().engine_socket;
        const std::string client = engine_dir() + "/client";
        const std::string image = engine().registry + "/" + name;
        TempDir context;
        context.write("Dockerfile", "FROM " + engine().image + "\nCMD " + std::string(command) + "\n");
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"env", "DOCKER_BUILDKIT=0", docker, "-H", host, "--config", client, "build",
                                       "-q", "-t", image, context.path().string()},
              std::vector<std::string>{docker, "-H", host, "--config", client, "push", image}}) {
            auto run = runtime::run_process_blocking(step);
            ASSERT_TRUE(run.ok() && run->success())
                << step[step.size() - 2] << ": " << (run.ok() ? run->stderr_text : run.error());
        }
    }

    // The deployment order for `program`, with the image "{registry}/{image_name}".
    nlohmann::json deployment_of(const std::string& program, const std::string& image_name,
                                 const std::string& build_id) const {
        auto message = deployment_message();
        message["data"]["buildId"] = build_id;
        message["data"]["program"]["id"] = program;
        message["data"]["program"]["name"] = program;
        message["data"]["program"]["imageName"] = image_name;
        return message;
    }

    std::unique_ptr<AgentProcess> start_agent() {
        return std::make_unique<AgentProcess>(device_agent(dir, {{"DOCKER_HOST", "unix://" + engine().api_socket}}));
    }

    // The deployment order for the numbered program from the test registry.
    nlohmann::json deployment_message() const {
        const auto prefix = engine().registry + "/";
        return {{"type", "deploy:advise"},
                {"data",
                 {{"deviceName", "edge-1"},
                  {"buildId", "build-1"},
                  {"registry",
                   {{"host", engine().registry},
                    {"username", engine().registry_user},
                    {"password", engine().registry_password}}},
                  {"program",
                   {{"id", PROGRAM},
                    {"name", "Numbered"},
                    {"bundleUrl", cloud.api_base_url() + "/bundles/numbered.zip"},
                    {"imageName", engine().image.substr(prefix.size())}}},
                  {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}}}};
    }

    // Deploys through the broker and waits for the acknowledgement, which comes only once
    // the deployment is over.
    void deploy(FakeWsPeer& broker) {
        broker.send_text(envelope("deploy-1", deployment_message()));
        ASSERT_TRUE(broker.wait_for_frame([](const Frame& f) { return f.data == ack("deploy-1"); },
                                          std::chrono::seconds(180)));
    }

    std::optional<std::string> state() {
        platform::DockerClient docker(engine().api_socket);
        const platform::DockerRequest inspect{platform::DockerMethod::Get, {"containers", PROGRAM, "json"}, {}};
        auto reply = run_awaitable(docker.send_json(inspect));
        if (!reply) return std::nullopt;
        return (*reply)["State"]["Status"].get<std::string>();
    }

    // The container's state once it has settled on `wanted`, or the last one seen.
    std::optional<std::string> wait_for_state(const std::optional<std::string>& wanted, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto seen = state();
        while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            seen = state();
        }
        return seen;
    }

    FakeCloud cloud{{.port = 443}};
    TempDir dir;
};

}  // namespace tolvik::test
