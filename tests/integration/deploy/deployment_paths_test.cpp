// Every way a deployment can end, against the fake cloud and the fake engine: what the
// cloud receives, what the engine is asked, and what stays on disk.

#include "integration/deploy/deploy_fixture.hpp"
#include "platform/base64.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvik;
using namespace std::chrono_literals;
using parts::deploy::DeploymentService;
using test::agent_error;
using test::agent_line;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Build-log texts sent before and around the steps, shared by the expected line lists below.
const std::string RECEIVED = "Received deployment request. Agent version is 1.0.16.";
const std::string PULLING = "Pulling down image from Brenvik's servers. This may take some time depending on their size.";
const std::string STOPPING = "Stopping existing program, if required.";

// Every test starts with an existing p1 bundle holding old.txt, and with an engine that answers a
// clean deployment: a pull with one progress item, an empty container list, a create giving id
// f00d, and a 204 start. Each test swaps single replies to reach one ending.
class DeploymentPathsTest : public ::testing::Test, public test::DeployFixture {
protected:
    DeploymentPathsTest() : test::DeployFixture("p1") {
        programs.write("p1/old.txt", "running version");
        engine.reply("POST", "/v1.43/images/create",
                     FakeReply::chunked_pieces(200, "application/json", {test::progress_item({{"status", "Pulled"}})}));
        engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, nlohmann::json::array()));
        engine.reply("POST", "/v1.43/containers/create", FakeReply::json(201, {{"Id", "f00d"}, {"Warnings", {}}}));
        engine.reply("POST", "/v1.43/containers/p1/start", FakeReply::empty(204));
    }

    // A new service per deployment, talking to this fixture's fake engine over its socket.
    DeploymentService service() const {
        return DeploymentService(platform::DockerClient(engine.socket_path()), deploy_settings);
    }

    // The engine requests as "METHOD path" in the order received, so a test can assert exactly
    // which steps ran and where it stopped.
    std::vector<std::string> engine_calls() const {
        std::vector<std::string> calls;
        for (const auto& request : engine.requests()) calls.push_back(request.method + " " + request.path());
        return calls;
    }

    test::FakeEngine engine;
};

TEST_F(DeploymentPathsTest, RefusesAProgramIdThatIsNotOnePathComponent) {
    // The positions directory and the staging directories live beside the bundle directories.
    programs.write("log_positions/p1.json", "{}");
    // The ids cover empty, dot forms, separators, a leading or trailing slash, and the names of
    // directories that share the programs directory.
    for (std::string id : {"", ".", "..", "a/b", "/p1", "../p1", "p1/", "log_positions", ".p1.staging"}) {
        manifest.program.id = id;
        log::Capture log;
        deploy(service());
        EXPECT_TRUE(log.contains("ERROR: Refusing to deploy program with invalid ID '" + id + "'")) << id;
    }
    // A refused id stops before any cloud or engine call and before the device name is written to
    // the configuration.
    EXPECT_THAT(cloud.requests(), IsEmpty());
    EXPECT_THAT(engine.requests(), IsEmpty());
    EXPECT_EQ(device_name(), "");
    EXPECT_EQ(test::read_file(programs / "p1/old.txt"), "running version");
    EXPECT_EQ(test::read_file(programs / "log_positions/p1.json"), "{}");
    // Only p1 and log_positions remain, so no directory was created or removed for any refused id.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(programs.path()), {}), 2);
}

TEST_F(DeploymentPathsTest, EndsQuietlyWithoutTheDevicesPrograms) {
    // A 500 on the programs list ends the deployment after that single request, with no build line
    // or status change.
    cloud.reply("GET", std::string(test::PROGRAMS_PATH), {.status = 500});
    log::Capture log;
    deploy(service());
    EXPECT_TRUE(log.contains("ERROR: Could not get device programs."));
    EXPECT_EQ(cloud.requests().size(), 1u);
    EXPECT_THAT(engine.requests(), IsEmpty());
    // The name is empty here but "Edge One" when only the channel refresh fails. So the name is
    // saved after the programs list has been read, and before the refresh can fail.
    EXPECT_EQ(device_name(), "");
}

TEST_F(DeploymentPathsTest, EndsQuietlyWhenTheChannelsCannotBeRefreshed) {
    // GRANTS_PATH comes from the channel fixture; a 500 there makes the manager's channel refresh
    // fail.
    cloud.reply("GET", std::string(test::GRANTS_PATH), {.status = 500});
    log::Capture log;
    deploy(service());
    auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
        return r.starts_with("ERROR: Unable to update managed channels: ");
    }));
    // No build line reaches the cloud, so this failure is only visible in the agent's own log.
    EXPECT_THAT(build_lines(), IsEmpty());
    EXPECT_THAT(engine.requests(), IsEmpty());
    EXPECT_EQ(device_name(), "Edge One");
    // The manager's lock was let go.
    auto relocked = runtime->start([](auto manager) -> boost::asio::awaitable<void> {
        auto held = co_await manager->lock();
    }(channel_manager));
    EXPECT_EQ(relocked.wait_for(5s), std::future_status::ready);
}

// Not a fixture test: each case builds its own DeployFixture and engine, so replies and recorded
// requests never carry over between cases.
TEST(DeploymentFailures, EachFailedStepSendsOneFailureLineAndMarksTheBuildFailed) {
    struct Case {
        std::string label;
        int bundle_status = 200;
        int pull_status = 200;
        int create_status = 201;
        int start_status = 204;
        std::vector<std::string> lines;
        std::vector<std::string> engine_calls;
        bool new_bundle;
    };
    const std::string pull = "POST /v1.43/images/create", list = "GET /v1.43/containers/json",
                      create = "POST /v1.43/containers/create", start = "POST /v1.43/containers/p1/start";
    // Each case fails one step with a non-success status. The engine calls show where the
    // deployment stopped, and new_bundle says whether hello.txt replaced old.txt. With both the
    // bundle and the pull failing, the bundle failure is the one reported, and the pull is still
    // the only engine call.
    std::vector<Case> cases = {
        {"bundle", 404, 200, 201, 204,
         {agent_line(RECEIVED), agent_line(PULLING), agent_error("Deployment failed. Could not perform un-bundle step successfully.")},
         {pull}, false},
        {"bundle and pull", 404, 500, 201, 204,
         {agent_line(RECEIVED), agent_line(PULLING), agent_error("Deployment failed. Could not perform un-bundle step successfully.")},
         {pull}, false},
        // The new bundle waits for the image: a failed pull leaves the running program's files.
        {"pull", 200, 500, 201, 204,
         {agent_line(RECEIVED), agent_line(PULLING), agent_error("Deployment failed. Could not perform image pull step successfully.")},
         {pull}, false},
        {"create", 200, 200, 409, 204,
         {agent_line(RECEIVED), agent_line(PULLING), agent_line(STOPPING),
          agent_error("Deployment failed. Could not create the program container.")},
         {pull, list, create}, true},
        {"start", 200, 200, 201, 500,
         {agent_line(RECEIVED), agent_line(PULLING), agent_line(STOPPING), agent_line("Starting container f00d on device."),
          agent_error("Deployment failed. Could not start the program container.")},
         {pull, list, create, start}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::DeployFixture fixture("p1");
        test::FakeEngine engine;
        fixture.programs.write("p1/old.txt", "running version");
        // Only a failing bundle case overrides the fixture's reply; otherwise the fixture's zip
        // holding hello.txt is served.
        if (c.bundle_status != 200) fixture.cloud.reply("GET", std::string(test::BUNDLE_PATH), {.status = c.bundle_status});
        // A failed pull answers with a JSON error body instead of a progress stream.
        engine.reply("POST", "/v1.43/images/create",
                     c.pull_status == 200
                         ? FakeReply::chunked_pieces(200, "application/json", {test::progress_item({{"status", "Pulled"}})})
                         : FakeReply::json(c.pull_status, {{"message", "unauthorized: authentication required"}}));
        engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, nlohmann::json::array()));
        engine.reply("POST", "/v1.43/containers/create",
                     c.create_status == 201 ? FakeReply::json(201, {{"Id", "f00d"}})
                                            : FakeReply::json(c.create_status, {{"message", "name in use"}}));
        engine.reply("POST", "/v1.43/containers/p1/start",
                     c.start_status == 204 ? FakeReply::empty(204) : FakeReply::json(c.start_status, {{"message", "no runtime"}}));

        log::Capture log;
        fixture.deploy(DeploymentService(platform::DockerClient(engine.socket_path()), fixture.deploy_settings));

        EXPECT_EQ(fixture.build_lines(), c.lines);
        EXPECT_THAT(fixture.status_changes(), ElementsAre(std::string(test::FAILED_PATH)));
        std::vector<std::string> calls;
        for (const auto& request : engine.requests()) calls.push_back(request.method + " " + request.path());
        EXPECT_EQ(calls, c.engine_calls);
        // The new bundle replaces the old files only in the create and start cases, which fail
        // after a successful pull. In the others the old files stay.
        EXPECT_EQ(std::filesystem::exists(fixture.programs / "p1/hello.txt"), c.new_bundle);
        EXPECT_EQ(std::filesystem::exists(fixture.programs / "p1/old.txt"), !c.new_bundle);
        // Only p1 may remain, so staging directories are cleared on every failure path.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.programs.path()), {}), 1) << "no staging left";
        // The registry password from the manifest must never show up in any log record.
        for (const auto& record : log.records()) EXPECT_EQ(record.find("hunter2-registry"), std::string::npos) << record;
    }
}

// Two deployments share one fixture and one log capture. The first has its create refused; the
// second has create succeed and start refused.
TEST_F(DeploymentPathsTest, LogsTheCreateAndStartFailuresWithTheEnginesWords) {
    engine.reply("POST", "/v1.43/containers/create", FakeReply::json(409, {{"message", "name in use"}}));
    log::Capture log;
    deploy(service());
    // The engine's own message follows the status code in the logged error.
    EXPECT_TRUE(log.contains("ERROR: Failed to create container: Docker responded with status code 409: name in use"));

    engine.reply("POST", "/v1.43/containers/create", FakeReply::json(201, {{"Id", "f00d"}}));
    engine.reply("POST", "/v1.43/containers/p1/start", FakeReply::json(500, {{"message", "no runtime"}}));
    deploy(service());
    EXPECT_TRUE(log.contains("ERROR: Failed to start container: Docker responded with status code 500: no runtime"));
}

// The new bundle is already in place when the old container is removed: an engine that
// does not remove it (a removal in progress, a busy device) must not cost the running
// program its files, and the next deployment must still work.
TEST_F(DeploymentPathsTest, AContainerTheEngineDidNotRemoveKeepsItsBundleAndTheNextDeploymentWorks) {
    // The listing reports a running container named /p1, so the deployment tries to delete it.
    engine.reply("GET", "/v1.43/containers/json",
                 FakeReply::json(200, nlohmann::json::array({{{"Id", "old"}, {"Names", {"/p1"}}, {"State", "running"}}})));
    // The removal is refused with a 409, and the inspect that follows still shows the container
    // running.
    engine.reply("DELETE", "/v1.43/containers/p1",
                 FakeReply::json(409, {{"message", "removal of container p1 is already in progress"}}));
    engine.reply("GET", "/v1.43/containers/p1/json", FakeReply::json(200, {{"Id", "old"}, {"State", {{"Running", true}}}}));
    log::Capture log;
    deploy(service());

    EXPECT_THAT(build_lines(),
                ElementsAre(agent_line(RECEIVED), agent_line(PULLING), agent_line(STOPPING),
                            agent_error("Deployment failed. Could not remove the existing program container.")));
    EXPECT_THAT(status_changes(), ElementsAre(std::string(test::FAILED_PATH)));
    // The inspect after the DELETE is how the deployment learns the container is still there; no
    // create or start follows.
    EXPECT_THAT(engine_calls(), ElementsAre("POST /v1.43/images/create", "GET /v1.43/containers/json",
                                            "DELETE /v1.43/containers/p1", "GET /v1.43/containers/p1/json"));
    EXPECT_TRUE(log.contains("ERROR: Failed to remove container p1."));
    // The old files are back and the new one is gone, so the swap is undone when removal fails.
    EXPECT_EQ(test::read_file(programs / "p1/old.txt"), "running version");
    EXPECT_FALSE(std::filesystem::exists(programs / "p1/hello.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(programs.path()), {}), 1) << "no staging left";

    // The engine lets the container go this time.
    engine.reply("DELETE", "/v1.43/containers/p1", FakeReply::empty(204));
    // An inspect answering 404 counts as the container being gone, so this run goes on to create
    // and start.
    engine.reply("GET", "/v1.43/containers/p1/json", FakeReply::json(404, {{"message", "No such container: p1"}}));
    deploy(service());
    // status_changes accumulates across both runs on this fixture, hence FAILED then COMPLETED.
    EXPECT_EQ(build_lines().back(), agent_line("Done."));
    EXPECT_THAT(status_changes(), ElementsAre(std::string(test::FAILED_PATH), std::string(test::COMPLETED_PATH)));
    EXPECT_EQ(test::read_file(programs / "p1/hello.txt"), "hello from the bundle\n");
    EXPECT_FALSE(std::filesystem::exists(programs / "p1/old.txt"));
    // Only p1 remains, holding the new bundle.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(programs.path()), {}), 1);
}

TEST_F(DeploymentPathsTest, TheLastListingOfTheProgramDecidesHardRealtime) {
    struct Case {
        std::vector<std::pair<std::string, bool>> programs;
        bool hard_realtime;
    };
    // Duplicate entries for p1 resolve to the last one: true then false gives no Cmd, and false
    // then true gives one. An entry for another program never counts.
    std::vector<Case> cases = {
        {{}, false},
        {{{"other", true}}, false},
        {{{"p1", true}}, true},
        {{{"p1", true}, {"p1", false}}, false},
        {{{"p1", false}, {"p1", true}}, true},
    };
    for (const auto& c : cases) {
        cloud.reply("GET", std::string(test::PROGRAMS_PATH), {.body = programs_body(c.programs)});
        deploy(service());
        auto created = engine.requests_to("POST", "/v1.43/containers/create");
        ASSERT_FALSE(created.empty());
        // Hard realtime is visible in the create body only as the presence of Cmd.
        EXPECT_EQ(nlohmann::json::parse(created.back().body).contains("Cmd"), c.hard_realtime)
            << programs_body(c.programs);
    }
}

TEST_F(DeploymentPathsTest, ASuccessfulDeploymentReportsEveryStepThenCompletes) {
    // An empty registry host means no registry prefix on the image.
    manifest.registry.host = "";
    log::Capture log;
    deploy(service());

    EXPECT_THAT(build_lines(), ElementsAre(agent_line(RECEIVED), agent_line(PULLING), agent_line(STOPPING),
                                           agent_line("Starting container f00d on device."), agent_line("Done.")));
    EXPECT_THAT(status_changes(), ElementsAre(std::string(test::COMPLETED_PATH)));
    EXPECT_THAT(engine_calls(), ElementsAre("POST /v1.43/images/create", "GET /v1.43/containers/json",
                                            "POST /v1.43/containers/create", "POST /v1.43/containers/p1/start"));
    // No registry: the image is pulled and run under its own name.
    EXPECT_TRUE(engine.requests_to("POST", "/v1.43/images/create")[0].query().starts_with("fromImage=brenvik%2Fapp%3A1&"));
    EXPECT_EQ(nlohmann::json::parse(engine.requests_to("POST", "/v1.43/containers/create")[0].body)["Image"],
              "brenvik/app:1");
    EXPECT_FALSE(flag());
    EXPECT_EQ(device_name(), "Edge One");
    EXPECT_EQ(test::read_file(programs / "p1/hello.txt"), "hello from the bundle\n");

    // Alongside the build lines, the agent's own log records these steps; the bind path uses the
    // temp programs directory.
    for (const std::string& wanted : std::vector<std::string>{"INFO: Accessibility set: true", "INFO: Fetching new program channels.",
                               "INFO: Starting to process deployment manifest",
                               "INFO: Setting bind path to " + programs.path().string() + "/p1:/usr/src/app:rw",
                               "INFO: Container started successfully."}) {
        EXPECT_TRUE(log.contains(wanted)) << wanted;
    }

    // The deployment line reached the program's channel, timed with the container's start.
    auto channel = cloud.wait_for_channel(channel_name(), 5s);
    ASSERT_TRUE(channel);
    auto frame = channel->wait_for_frame([](const test::Frame& f) { return f.kind == test::FrameKind::Text; }, 5s);
    ASSERT_TRUE(frame);
    auto inner = base64::decode_standard(nlohmann::json::parse(frame->data)["payload"].get<std::string>());
    ASSERT_TRUE(inner);
    auto record = nlohmann::json::parse(*inner);
    EXPECT_EQ(record["body"], "########### Deployment ID build-1 Deployed #############");
    // createdAt holds nanoseconds since the epoch. Once converted to a system_clock time point it
    // must lie within 30 s of now, so it was stamped at deployment time.
    auto sent_at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(record["createdAt"].get<std::int64_t>())));
    EXPECT_LT(std::chrono::system_clock::now() - sent_at, 30s);
}

}  // namespace
