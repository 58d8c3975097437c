// The apps list against a real engine: only running containers with the agent's labels
// become tiles.

#include "parts/deploy/docker_manager.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "web_server/apps_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace tolvik::test {
namespace {

using platform::DockerMethod;
using platform::DockerRequest;

// RealEngineTest may skip itself when no engine is available.
class AppsListRealEngineTest : public RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // A failed ASSERT in SetUp only leaves SetUp, so this check keeps a skipped or broken
        // setup from going on.
        if (IsSkipped() || HasFatalFailure()) return;
        log::init(log::Level::Trace, {"tolvik::platform::docker_client"});
        ::setenv("DOCKER_HOST", ("unix://" + engine().api_socket).c_str(), 1);
        docker.emplace(engine().api_socket);
        // The image name begins with the registry and a slash. pull_image takes the name without
        // that prefix, with the registry passed separately.
        const auto prefix = engine().registry + "/";
        parts::deploy::DockerManager containers{{positions.path()}};
        auto pulled = run_awaitable(containers.pull_image(*docker, engine().image.substr(prefix.size()), prefix,
                                                          engine().registry_user, engine().registry_password));
        ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
        // device_name is checked against the reply's deviceName.
        dir.write("config/default.yml", "agent_id: a\nagent_secret: s\ndevice_name: Bench\n");
    }

    void TearDown() override {
        ::unsetenv("DOCKER_HOST");
        // Force-deletes each created container, running ones included. Results are ignored, so one
        // failed delete does not stop the rest.
        for (const auto& name : created) {
            const DockerRequest remove{DockerMethod::Delete, {"containers", name}, {{"force", "true"}}, {}, {}};
            (void)run_awaitable(docker->send(remove));
        }
    }

    void create(const std::string& name, const nlohmann::json& labels, bool start) {
        DockerRequest request{DockerMethod::Post, {"containers", "create"}, {{"name", name}}, {}, {}};
        request.with_json_body(nlohmann::ordered_json{{"Image", engine().image}, {"Labels", labels}});
        auto made = run_awaitable(docker->send_json(request));
        ASSERT_TRUE(made.ok()) << made.error().debug();
        // Recorded before starting, so TearDown removes the container even when its start fails.
        created.push_back(name);
        if (!start) return;
        const DockerRequest run{DockerMethod::Post, {"containers", name, "start"}, {}, {}, {}};
        auto started = run_awaitable(docker->send(run));
        ASSERT_TRUE(started.ok()) << started.error().debug();
    }

    // The process id keeps names distinct between runs sharing one engine.
    std::string unique(const std::string& name) const { return "brenvik-apps-" + name + "-" + std::to_string(::getpid()); }

    TempDir positions;
    TempDir dir;
    std::optional<platform::DockerClient> docker;
    std::vector<std::string> created;
};

TEST_F(AppsListRealEngineTest, RunningLabelledContainersAreListedAndStoppedOrUnlabelledOnesAreNot) {
    const auto labels = [](const std::string& name) {
        return nlohmann::json{{"zqv.app.isVisible", "true"}, {"zqv.app.appUrl", "http://127.0.0.1:9000"},
                              {"zqv.app.appIcon", "none"}, {"zqv.app.appName", name}};
    };
    create(unique("running"), labels(unique("running")), true);
    create(unique("stopped"), labels(unique("stopped")), false);
    // Created with an empty label map and started, so it is listed but has no app labels.
    create(unique("plain"), nlohmann::json::object(), true);
    log::Capture capture;
    // Contains rather than equality, because the engine may be running other labelled containers.
    auto json = run_awaitable(web_server::get_visible_apps_json(dir / "config/default.yml"));
    ASSERT_TRUE(json.ok()) << json.error().text;
    const auto reply = nlohmann::json::parse(*json);
    EXPECT_EQ(reply["apps"]["deviceName"], "Bench");
    const nlohmann::json tile{{"appIcon", "none"}, {"appUrl", "http://127.0.0.1:9000"}, {"isVisible", true},
                              {"name", unique("running")}};
    EXPECT_THAT(reply["apps"]["list"], testing::Contains(tile));
    // The stopped container is absent because the list asks only for running containers.
    EXPECT_EQ(json->find(unique("stopped")), std::string::npos) << *json;
    // The engine lists an unlabelled container with an empty label map.
    EXPECT_TRUE(capture.contains("ERROR: Container skipped due to missing required labels: {}"));
}

}  // namespace
}  // namespace tolvik::test
