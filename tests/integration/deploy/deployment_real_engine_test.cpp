// A whole deployment against the fake cloud and a real Docker engine: the image comes from
// the local registry with credentials, the container runs with the agent's configuration,
// and the program sees its bundle.

#include "integration/deploy/deploy_fixture.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace {

using namespace tolvik;
using namespace std::chrono_literals;
using parts::deploy::DeploymentService;
using test::agent_line;
using ::testing::ElementsAre;

// Each test deploys a container named after the test process's id, so runs sharing one engine do
// not collide. TearDown force-removes that container whether or not the test passed.
class DeploymentRealEngineTest : public test::RealEngineTest {
protected:
    void TearDown() override {
        // Without a usable real engine there is no container to remove.
        if (!test::RealEngine::get().ok()) return;
        platform::DockerRequest remove;
        remove.method = platform::DockerMethod::Delete;
        remove.path = {"containers", program_id};
        remove.query = {{"force", "true"}};
        (void)test::run_awaitable(engine_client().send(std::move(remove)));
    }

    // A new client per call, on the real engine's API socket.
    platform::DockerClient engine_client() const { return platform::DockerClient(engine().api_socket); }

    // Returns the reply as JSON: parsed when the engine says it is JSON, the raw body as a JSON
    // string otherwise, and an object with an error key when the request fails. Callers test the
    // result with contains("error") or is_string().
    nlohmann::json engine_json(std::vector<std::string> path, std::vector<std::pair<std::string, std::string>> query = {}) {
        platform::DockerRequest request;
        request.path = std::move(path);
        request.query = std::move(query);
        auto reply = test::run_awaitable(engine_client().send(std::move(request)));
        if (!reply) return nlohmann::json{{"error", reply.error().text()}};
        if (reply->content_type.starts_with("application/json")) return nlohmann::json::parse(reply->body);
        return reply->body;
    }

    // getpid makes the container name unique to this test process.
    std::string program_id = "deploy-it-" + std::to_string(::getpid());
};

TEST_F(DeploymentRealEngineTest, RunsTheProgramFromTheRegistryWithItsBundle) {
    test::DeployFixture fixture(program_id);
    // The test image lives in the local registry, so the program's image name is the part after
    // "registry/", and the deployment must put the registry back in front.
    const std::string prefix = engine().registry + "/";
    ASSERT_TRUE(engine().image.starts_with(prefix)) << engine().image;
    fixture.manifest.registry = {engine().registry, engine().registry_user, engine().registry_password};
    fixture.manifest.program.image_name = engine().image.substr(prefix.size());
    // The real head start replaces the fixture's 200 ms; the check on done minus started relies on
    // it.
    fixture.deploy_settings.line_head_start = parts::deploy::DEPLOYMENT_LINE_HEAD_START;

    log::Capture log;
    std::chrono::steady_clock::time_point started, done;
    // A watcher thread records when the container start and the final Done report appear in the
    // log, while this thread blocks in deploy. The long waits allow for a slow pull from the real
    // registry.
    std::thread watcher([&] {
        if (log.wait_for("INFO: Container started successfully.", 240s)) started = std::chrono::steady_clock::now();
        if (log.wait_for("INFO: Informed cloud of build log message: Done.", 30s)) done = std::chrono::steady_clock::now();
    });
    fixture.deploy(DeploymentService(engine_client(), fixture.deploy_settings));
    watcher.join();

    // Read from the engine after the deployment, so the checks below see the container as it
    // actually runs.
    auto container = engine_json({"containers", program_id, "json"});
    ASSERT_TRUE(container.is_object() && container.contains("Id")) << container.dump();
    EXPECT_THAT(fixture.build_lines(),
                ElementsAre(agent_line("Received deployment request. Agent version is 1.0.16."),
                            agent_line("Pulling down image from Brenvik's servers. This may take some time depending "
                                       "on their size."),
                            agent_line("Stopping existing program, if required."),
                            agent_line("Starting container " + container["Id"].get<std::string>() + " on device."),
                            agent_line("Done.")));
    EXPECT_THAT(fixture.status_changes(), ElementsAre(std::string(test::COMPLETED_PATH)));
    ASSERT_NE(started, std::chrono::steady_clock::time_point{});
    ASSERT_NE(done, std::chrono::steady_clock::time_point{});
    // Under the real head start, the Done report follows the container start by at least 3 s.
    EXPECT_GE(done - started, 3s);

    // The container runs the full registry image name, privileged, on the host network, restarting
    // always, with the bundle directory bound read-write to /usr/src/app.
    EXPECT_EQ(container["Config"]["Image"], engine().image);
    EXPECT_EQ(container["State"]["Running"], true);
    const auto& host = container["HostConfig"];
    EXPECT_EQ(host["Privileged"], true);
    EXPECT_EQ(host["NetworkMode"], "host");
    EXPECT_EQ(host["RestartPolicy"]["Name"], "always");
    EXPECT_EQ(host["Binds"], nlohmann::json::array({fixture.programs.path().string() + "/" + program_id +
                                                    ":/usr/src/app:rw"}));
    // The labels carry the manifest's visibility, URL and name; the icon, absent from the
    // manifest, becomes "none".
    const auto& labels = container["Config"]["Labels"];
    EXPECT_EQ(labels["zqv.app.isVisible"], "true");
    EXPECT_EQ(labels["zqv.app.appUrl"], "http://localhost:8080");
    EXPECT_EQ(labels["zqv.app.appIcon"], "none");
    EXPECT_EQ(labels["zqv.app.appName"], "Counter");

    // The file as the container sees it, through its mount (a tar of that one file).
    auto archive = engine_json({"containers", program_id, "archive"}, {{"path", "/usr/src/app/hello.txt"}});
    ASSERT_TRUE(archive.is_string()) << archive.dump();
    // The archive endpoint returns a tar, so the file's content is searched for inside the raw
    // body rather than compared whole.
    EXPECT_NE(archive.get<std::string>().find("hello from the bundle\n"), std::string::npos);

    // The real registry password must not reach any log record.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.find(engine().registry_password), std::string::npos) << record;
    }
}

TEST_F(DeploymentRealEngineTest, AWrongRegistryPasswordFailsThePullAndCreatesNothing) {
    test::DeployFixture fixture(program_id);
    const std::string prefix = engine().registry + "/";
    // The user is right but the password is wrong, so the registry rejects the pull.
    fixture.manifest.registry = {engine().registry, engine().registry_user, "not-the-password"};
    fixture.manifest.program.image_name = engine().image.substr(prefix.size());
    fixture.programs.write(program_id + "/old.txt", "running version");

    log::Capture log;
    fixture.deploy(DeploymentService(engine_client(), fixture.deploy_settings));

    EXPECT_THAT(fixture.build_lines(),
                ElementsAre(agent_line("Received deployment request. Agent version is 1.0.16."),
                            agent_line("Pulling down image from Brenvik's servers. This may take some time depending "
                                       "on their size."),
                            test::agent_error("Deployment failed. Could not perform image pull step successfully.")));
    EXPECT_THAT(fixture.status_changes(), ElementsAre(std::string(test::FAILED_PATH)));
    // Inspecting the container fails, so no container was created.
    EXPECT_TRUE(engine_json({"containers", program_id, "json"}).contains("error"));
    // This log line shows extraction did run, so the checks below show a staged bundle being
    // thrown away rather than one never made.
    EXPECT_TRUE(log.contains("INFO: File extraction complete for program " + program_id));

    // The bundle was unpacked, but the running program keeps its files, and nothing staged stays.
    EXPECT_EQ(test::read_file(fixture.programs / (program_id + "/old.txt")), "running version");
    EXPECT_FALSE(std::filesystem::exists(fixture.programs / (program_id + "/hello.txt")));
    // Only the program's own directory is left in the programs directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.programs.path()), {}), 1);
}

}  // namespace
