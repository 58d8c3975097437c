#pragma once
// A deployment's surroundings: the fake cloud with its programs list, build reports and
// the program's log channel, a channel manager fed from it, a programs directory in a
// temp dir and a runtime whose detached tasks live as long as the test.

#include "integration/channel_manager/channel_fixture.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "support/zip_writer.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tolvik::test {

inline constexpr std::string_view PROGRAMS_PATH = "/agent/authenticated/programs";
inline constexpr std::string_view ADD_LOG_PATH = "/agent/authenticated/builds/add-log";
inline constexpr std::string_view FAILED_PATH = "/agent/authenticated/builds/set-status/failed";
inline constexpr std::string_view COMPLETED_PATH = "/agent/authenticated/builds/set-status/completed";
inline constexpr std::string_view BUNDLE_PATH = "/bundles/bundle.zip";

class DeployFixture : public ChannelFixture {
public:
    explicit DeployFixture(std::string program_id) {
        manifest.device_name = "Edge One";
        manifest.build_id = "build-1";
        manifest.registry = {"registry.test", "robot", "hunter2-registry"};
        manifest.program = {std::move(program_id), "Counter", cloud.api_base_url() + std::string(BUNDLE_PATH),
                            "brenvik/app:1"};
        manifest.accessibility = {true, "http://localhost:8080", std::nullopt};

        cloud.reply("GET", std::string(PROGRAMS_PATH), {.body = programs_body({})});
        grants(nlohmann::json::array({grant(channel_name(), cloud.channel_url(channel_name()), manifest.program.id)}));
        for (auto path : {ADD_LOG_PATH, FAILED_PATH, COMPLETED_PATH}) cloud.reply("POST", std::string(path), {});
        cloud.reply("GET", std::string(BUNDLE_PATH),
                    {.body = make_zip({{.name = "hello.txt", .content = "hello from the bundle\n"}})});

        deploy_settings.api.base_url = cloud.api_base_url();
        deploy_settings.api.config_file = config_file;
        deploy_settings.programs_dir = programs.path();
        deploy_settings.line_head_start = std::chrono::milliseconds(200);
        deploy_settings.removal_pause = std::chrono::milliseconds(50);
    }

    std::string channel_name() const { return "program-log-channel-" + manifest.program.id; }

    // The device's programs as the cloud lists them: (id, hard realtime) pairs.
    static std::string programs_body(const std::vector<std::pair<std::string, bool>>& programs) {
        auto list = nlohmann::json::array();
        for (const auto& [id, hard] : programs) list.push_back({{"id", id}, {"name", id}, {"hardRealtime", hard}});
        return nlohmann::json{{"programs", list}}.dump();
    }

    void deploy(const parts::deploy::DeploymentService& service) {
        runtime->run(service.deploy(manifest, channel_manager, program_logs_current));
    }

    // Each build-log line the cloud received, as "info: text" or "error: text".
    std::vector<std::string> build_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : cloud.requests("POST", ADD_LOG_PATH)) {
            auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body["buildId"], manifest.build_id);
            lines.push_back(body["buildLogType"].get<std::string>() + ": " + body["message"].get<std::string>());
        }
        return lines;
    }

    // The paths of the build status changes the cloud received, in order.
    std::vector<std::string> status_changes() const {
        std::vector<std::string> paths;
        for (const auto& request : cloud.requests()) {
            if (request.path.starts_with("/agent/authenticated/builds/set-status/")) {
                EXPECT_EQ(request.body, R"({"buildId":")" + manifest.build_id + R"("})");
                paths.push_back(request.path);
            }
        }
        return paths;
    }

    std::string device_name() const { return parts::config::AgentConfig(config_file).get_text("device_name").value_or(""); }

    parts::manifest::DeploymentManifest manifest;
    TempDir programs;
    parts::deploy::DeploymentSettings deploy_settings;
    runtime::Shared<channel_manager::manager::ChannelManager> channel_manager = runtime::make_shared_cell(manager());
};

inline std::string agent_line(std::string_view text) { return "info: [Agent] " + std::string(text); }
inline std::string agent_error(std::string_view text) { return "error: [Agent] " + std::string(text); }

}  // namespace tolvik::test
