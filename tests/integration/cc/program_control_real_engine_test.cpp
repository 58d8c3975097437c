// The cloud's start, stop and remove messages acting on a real program container, and the
// state report that then names it.

#include "parts/cc/dispatch.hpp"

#include "integration/api/api_fixture.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/docker_client.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace tolvik;
using namespace std::chrono_literals;
namespace net = boost::asio;
using platform::DockerMethod;
using platform::DockerRequest;

namespace {

// Uses a real engine: SetUp pulls the test image and creates a container named after the program
// id, and TearDown force-removes it once a client exists.
class ProgramControlRealEngineTest : public test::RealEngineTest {
protected:
    void SetUp() override {
        RealEngineTest::SetUp();
        // Returns early if the base fixture skipped or failed, leaving DOCKER_HOST and the client
        // unset.
        if (IsSkipped() || HasFatalFailure()) return;
        test::log_everything_but_the_http_client();
        ::setenv("DOCKER_HOST", ("unix://" + engine().api_socket).c_str(), 1);
        docker.emplace(engine().api_socket);
        // The image is pulled by its name without the registry prefix, with the prefix and
        // registry credentials passed separately.
        auto prefix = engine().registry + "/";
        auto pulled = test::run_awaitable(containers.pull_image(*docker, engine().image.substr(prefix.size()), prefix,
                                                                engine().registry_user, engine().registry_password));
        ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
        // Named with the program id so the handlers find the container by that name.
        DockerRequest create{DockerMethod::Post, {"containers", "create"}, {{"name", program_id}}};
        create.with_json_body(nlohmann::ordered_json{{"Image", engine().image},
                                                     {"HostConfig", {{"NetworkMode", "host"}, {"Privileged", true}}}});
        auto created = test::run_awaitable(docker->send_json(create));
        ASSERT_TRUE(created.ok()) << created.error().debug();
    }

    void TearDown() override {
        ::unsetenv("DOCKER_HOST");
        // docker is only set once SetUp got past the base checks, so there is nothing to remove
        // otherwise.
        if (!docker) return;
        // force=true removes the container even while running; the result is ignored since the
        // test may already have removed it.
        const DockerRequest remove{DockerMethod::Delete, {"containers", program_id}, {{"force", "true"}}};
        (void)test::run_awaitable(docker->send(remove));
    }

    // Wraps type and data into one message JSON and runs it through parse_and_switch_message with
    // the fixture's DockerManager.
    void dispatch(const std::string& type, const nlohmann::json& data) {
        parts::cc::DispatchSettings settings;
        settings.containers = containers;
        settings.report.api = device.settings;
        auto message = nlohmann::json{{"type", type}, {"data", data}}.dump();
        test::run_async(parts::cc::parse_and_switch_message(message, nullptr, program_logs_current, settings));
    }

    // The program container's state from the manager's list, or nullopt once no such container
    // exists.
    std::optional<std::string> state() {
        auto listed = test::run_awaitable(containers.list_containers(*docker));
        EXPECT_TRUE(listed.ok());
        if (!listed || !listed->contains(program_id)) return std::nullopt;
        return listed->at(program_id).state;
    }

    // The flag's value, raised again for the next step.
    bool take_flag() {
        // Reads the flag and sets it true under the cell's lock, so the next check sees only what
        // the next message did.
        return test::run_async([](runtime::Shared<bool> cell) -> net::awaitable<bool> {
            auto held = co_await cell->lock();
            bool was = *held;
            *held = true;
            co_return was;
        }(program_logs_current));
    }

    // The process id keeps concurrent runs on one engine from clashing over the container name.
    std::string program_id = "brenvik-cc-" + std::to_string(::getpid());
    test::TempDir positions;
    parts::deploy::DockerManager containers{{positions.path(), 100ms}};
    std::optional<platform::DockerClient> docker;
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
    test::TrustTestCa trust;
    test::FakeCloud cloud;
    test::ApiDevice device{cloud.api_base_url()};
};

}  // namespace

TEST_F(ProgramControlRealEngineTest, StartStopAndRemoveMessagesActOnTheProgramsContainer) {
    cloud.reply("GET", "/agent/authenticated/programs",
                test::Reply{.body = nlohmann::json{{"programs", {{{"id", program_id}, {"name", "Numbered"}}}}}.dump()});
    cloud.reply("POST", "/agent/authenticated/programs/report-status", test::Reply{});

    dispatch("request:start-program", nlohmann::json::array({program_id}));
    EXPECT_EQ(state(), "running");
    // Each of start, stop and remove clears the program-logs flag, which take_flag reports as
    // false.
    EXPECT_FALSE(take_flag());
    // Starting the program also stores its log positions in the positions directory.
    EXPECT_TRUE(parts::cc::program_logs::LogPositions::load(positions.path(), program_id).ok());

    dispatch("request:stop-program", {{"programId", program_id}});
    EXPECT_EQ(state(), "exited");
    EXPECT_FALSE(take_flag());

    // The overview message takes null data and posts one report naming the now exited container.
    dispatch("request:program-overview", nullptr);
    auto report = cloud.wait_for_request("POST", "/agent/authenticated/programs/report-status", 5s);
    ASSERT_TRUE(report);
    auto programs = nlohmann::json::parse(report->body)["programs"];
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0]["state"], "exited");
    EXPECT_GT(programs[0]["createdAt"].get<std::int64_t>(), 0);

    dispatch("request:remove-program", {{"programId", program_id}});
    EXPECT_EQ(state(), std::nullopt);
    EXPECT_FALSE(take_flag());
}
