// The container operations and the client's streams against a real Docker engine, with
// an image pulled from a local registry that asks for credentials.

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/docker_client.hpp"
#include "platform/docker_log_stream.hpp"
#include "platform/log.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace tolvik::parts::deploy {
namespace {

namespace net = boost::asio;
using platform::DockerClient;
using platform::DockerMethod;
using platform::DockerRequest;
using test::run_awaitable;

// Fixture that gives each test a live engine. SetUp opens a client on the engine's API socket and
// splits the image reference into registry prefix and name. The helpers pull, create, list and
// flag through the DockerManager. TearDown force-removes the container, whatever state it was left
// in.
class DockerRealEngineTest : public test::RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // When the base fixture skipped or failed, docker stays empty, so no engine value is read
        // and TearDown does nothing.
        if (IsSkipped() || HasFatalFailure()) return;
        docker.emplace(engine().api_socket);
        registry_prefix = engine().registry + "/";
        // The prefix is cut off by its length, with no check that the image starts with it: image
        // "reg:5000/app:1" with registry "reg:5000" gives prefix "reg:5000/" and name "app:1".
        image_name = engine().image.substr(registry_prefix.size());
    }

    void TearDown() override {
        // An empty client means SetUp stopped before any container could be made.
        if (!docker) return;
        // Leave nothing behind for the next test process, whatever happened here.
        const DockerRequest remove{DockerMethod::Delete, {"containers", container_name}, {{"force", "true"}}};
        (void)run_awaitable(docker->send(remove));
    }

    // Uses the engine's registry user with whichever password is given, so a wrong one drives the
    // refusal path.
    Result<void, platform::DockerError> pull(const std::string& password) {
        return run_awaitable(manager.pull_image(*docker, image_name, registry_prefix, engine().registry_user, password));
    }

    // A program container as a deployment makes one: privileged, on the host's network,
    // with the agent's labels.
    void create_container() {
        // The name query names the container, so status, the manager calls and TearDown all
        // address it by name and never need the returned Id.
        DockerRequest create{DockerMethod::Post, {"containers", "create"}, {{"name", container_name}}};
        create.with_json_body(nlohmann::ordered_json{
            {"Image", engine().image},
            {"Labels", {{"zqv.app.isVisible", "true"}, {"zqv.app.appName", "numbered"}}},
            {"HostConfig", {{"NetworkMode", "host"}, {"Privileged", true}}}});
        auto created = run_awaitable(docker->send_json(create));
        // An ASSERT here leaves only this helper; callers wrap the call in ASSERT_NO_FATAL_FAILURE
        // so that the test stops too.
        ASSERT_TRUE(created.ok()) << created.error().debug();
        ASSERT_TRUE((*created)["Id"].is_string());
    }

    // Returns nullopt both when listing fails, which is also recorded as a test failure, and when
    // no entry is keyed by this container's name, which is what the check after removal expects.
    std::optional<ProgramStatus> status() {
        auto listed = run_awaitable(manager.list_containers(*docker));
        EXPECT_TRUE(listed.ok()) << listed.error().debug();
        if (!listed) return std::nullopt;
        auto it = listed->find(container_name);
        if (it == listed->end()) return std::nullopt;
        return it->second;
    }

    // Locks the shared cell, returns its previous value and sets it back to true. EXPECT_FALSE on
    // the result shows that the manager call just before cleared the flag, and the reset lets the
    // next call be checked the same way.
    bool flag_and_raise() {
        return run_awaitable([](runtime::Shared<bool> cell) -> net::awaitable<bool> {
            auto held = co_await cell->lock();
            bool was = *held;
            *held = true;
            co_return was;
        }(program_logs_current));
    }

    // The process id keeps the names apart when test processes run side by side against the same
    // engine.
    std::string container_name = "brenvik-it-" + std::to_string(::getpid());
    std::optional<DockerClient> docker;
    std::string registry_prefix;
    std::string image_name;
    test::TempDir positions;
    DockerManager manager{{positions.path(), std::chrono::milliseconds(100)}};
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
};

TEST_F(DockerRealEngineTest, PullSucceedsWithTheRegistryCredentialAndFailsWithAWrongOne) {
    log::Capture capture;
    auto pulled = pull(engine().registry_password);
    ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
    EXPECT_TRUE(capture.contains("INFO: Successfully pulled image: " + image_name));

    auto refused = pull("not-the-password");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, platform::DockerError::Kind::Status);
    // The refusal comes back as a Status error with the engine's 500 and the registry's
    // unauthorized in its message, and the manager logs that message unchanged.
    EXPECT_EQ(refused.error().status_code, 500);
    EXPECT_THAT(refused.error().message, testing::HasSubstr("unauthorized"));
    EXPECT_TRUE(capture.contains("ERROR: Failed to pull image: " + image_name +
                                 ". Server responded with status code 500: " + refused.error().message));
}

TEST_F(DockerRealEngineTest, ListStartStopAndRemoveARunningContainer) {
    ASSERT_TRUE(pull(engine().registry_password).ok());
    ASSERT_NO_FATAL_FAILURE(create_container());
    auto created = status();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->state, "created");
    // value_or(0) makes a missing creation time fail the same way as a zero one.
    EXPECT_GT(created->created_at.value_or(0), 0);

    run_awaitable(manager.start_container(*docker, container_name, program_logs_current));
    EXPECT_EQ(status()->state, "running");
    EXPECT_FALSE(flag_and_raise());
    // Starting stores a timestamp for the container in the log positions under the manager's
    // directory.
    auto stored = cc::program_logs::LogPositions::load(positions.path(), container_name);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->get_timestamp(container_name).has_value());

    // A second start of the running container is the engine's 304, still a success.
    run_awaitable(manager.start_container(*docker, container_name, program_logs_current));
    EXPECT_FALSE(flag_and_raise());

    run_awaitable(manager.stop_container(*docker, container_name, program_logs_current));
    EXPECT_EQ(status()->state, "exited");
    EXPECT_FALSE(flag_and_raise());

    run_awaitable(manager.start_container(*docker, container_name, program_logs_current));
    ASSERT_EQ(status()->state, "running");
    // Opened just before the removal, so the expected line can only come from it.
    log::Capture capture;
    EXPECT_TRUE(run_awaitable(manager.remove_container(*docker, container_name, program_logs_current)).ok());
    EXPECT_TRUE(capture.contains("INFO: Successfully removed container " + container_name + "."));
    // Gone from the list; TearDown's forced delete then finds nothing, and its result is ignored.
    EXPECT_FALSE(status().has_value());
}

TEST_F(DockerRealEngineTest, AFollowedLogArrivesFrameByFrameWithTimestamps) {
    ASSERT_TRUE(pull(engine().registry_password).ok());
    ASSERT_NO_FATAL_FAILURE(create_container());
    run_awaitable(manager.start_container(*docker, container_name, program_logs_current));

    auto lines = run_awaitable([&]() -> net::awaitable<Result<std::vector<std::string>, platform::DockerError>> {
        const DockerRequest inspect{DockerMethod::Get, {"containers", container_name, "json"}};
        auto inspected = co_await docker->send_json(inspect);
        if (!inspected) co_return fail(inspected.error());
        // With a TTY the engine sends the log as one raw stream; without one it multiplexes stdout
        // and stderr into frames that name their stream, so LogFrameStream must be told which.
        auto framing = (*inspected)["Config"].value("Tty", false) ? platform::LogFraming::Raw
                                                                  : platform::LogFraming::Multiplexed;
        // timestamps puts a timestamp and a blank before each line, which the checks below split
        // off.
        const DockerRequest logs{DockerMethod::Get,
                                 {"containers", container_name, "logs"},
                                 {{"follow", "true"},
                                  {"stdout", "true"},
                                  {"stderr", "true"},
                                  {"since", "0"},
                                  {"until", "0"},
                                  {"timestamps", "true"},
                                  {"tail", ""}}};
        auto opened = co_await docker->open_stream(logs);
        if (!opened) co_return fail(opened.error());
        platform::LogFrameStream frames(std::move(*opened), framing);
        std::vector<std::string> seen;
        // Following keeps the stream open while the container runs, so the loop stops after three
        // stdout lines rather than at the stream's end.
        while (seen.size() < 3) {
            auto frame = co_await frames.next();
            if (!frame) co_return fail(frame.error());
            // An empty frame is the end of the stream; leaving early gives fewer than three lines
            // and fails the size check.
            if (!*frame) break;
            if ((*frame)->source == platform::LogSource::Stdout) seen.push_back((*frame)->payload);
        }
        co_return seen;
    }());
    ASSERT_TRUE(lines.ok()) << lines.error().debug();
    ASSERT_EQ(lines->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& line = (*lines)[i];
        auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        EXPECT_EQ(line.substr(blank + 1), "line " + std::to_string(i + 1) + "\n");
        EXPECT_THAT(line.substr(0, blank), testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*Z"));
    }
}

}  // namespace
}  // namespace tolvik::parts::deploy
