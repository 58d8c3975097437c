// The pipeline task: which programs get a tail, and how it ends, against a fake engine
// for the containers and the fake cloud for the device's program list.

#include "integration/api/api_fixture.hpp"
#include "integration/program_logs/log_tail_fixture.hpp"
#include "parts/cc/program_logs/pipeline.hpp"
#include "runtime/watch.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <cstdlib>

namespace tolvik::test {
namespace {

using parts::cc::program_logs::PipelineSettings;
using parts::cc::program_logs::program_logs_task;

// The records of a run that ends on its stop signal; two tests expect exactly these three, in this
// order, so any further record the pipeline logs at these levels would fail them.
const std::string STARTING = "INFO: Starting fetching and sending program logs for any active program channels.";
const std::string SHUTDOWN = "DEBUG: Shutdown signal received for program logs, exiting.";
const std::string STOPPED = "INFO: Stopped fetching and sending program logs.";

// On the fake-engine base there is no Docker client, so the inherited TearDown removes no
// container.
class Pipeline : public FakeEngineTailTest {
protected:
    void SetUp() override {
        FakeEngineTailTest::SetUp();
        // The container list goes where DOCKER_HOST points, the tails to their own socket.
        ::setenv("DOCKER_HOST", ("unix://" + list_engine.socket_path()).c_str(), 1);
        pipeline_settings.api = device.settings;
        // Copied after the base SetUp has set the positions directory and the short periods, so
        // the tails get those values.
        pipeline_settings.tail = settings;
        pipeline_settings.tail.docker_host = "unix://" + tail_engine.socket_path();
    }

    void TearDown() override {
        ::unsetenv("DOCKER_HOST");
        FakeEngineTailTest::TearDown();
    }

    void containers(const nlohmann::json& list) {
        // Only this exact target is answered.
        list_engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, list));
    }

    void programs(const std::vector<std::string>& ids) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& id : ids) list.push_back({{"id", id}, {"name", "program " + id}});
        // Answers with {"programs":[{"id","name"}, ...]}; {"A","B"} gives two entries named
        // "program A" and "program B".
        cloud.reply("GET", "/agent/authenticated/programs", {.body = nlohmann::json{{"programs", list}}.dump()});
    }

    std::future<void> start() {
        // A new watch on each start, so the second task in a test gets its own signal, still
        // false.
        stop = runtime::Watch<bool>::create(false);
        return tasks->start(program_logs_task(stop->subscribe(), channel_manager, pipeline_settings));
    }

    FakeEngine list_engine;
    FakeEngine tail_engine;
    ApiDevice device{cloud.api_base_url()};
    PipelineSettings pipeline_settings;
    std::shared_ptr<runtime::Watch<bool>> stop;
};

TEST_F(Pipeline, TailsOnlyAssignedProgramsThatHaveAContainerAndStopsOnTheSignal) {
    // A is exited but has a container, C runs but is not assigned, B is assigned with no
    // container: only A should get a tail, seen as the one inspect request for A.
    containers({{{"Names", {"/A"}}, {"State", "exited"}, {"Created", 1}},
                {{"Names", {"/C"}}, {"State", "running"}, {"Created", 2}}});
    programs({"A", "B"});
    tail_engine.reply("GET", "/v1.43/containers/A/json", FakeReply::json(200, {{"State", {{"Running", false}}}}));
    auto task = start();

    ASSERT_TRUE(eventually([&] { return tail_engine.requests().size() == 1; }, 5s));
    // Waits a little more, so that a late second request (for B or C) would show up in the next
    // check.
    std::this_thread::sleep_for(100ms);
    auto requests = tail_engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1.43/containers/A/json");
    EXPECT_EQ(task.wait_for(0s), std::future_status::timeout) << "it waits for its signal";

    // The watch changes, but only true stops the task.
    stop->set(false);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(task.wait_for(0s), std::future_status::timeout) << "false is no stop signal";
    stop->set(true);
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(capture.records(), (std::vector{STARTING, SHUTDOWN, STOPPED}));
}

TEST_F(Pipeline, WithoutAContainerForAnyProgramStartsNoTailButStillAwaitsItsSignal) {
    containers(nlohmann::json::array());
    programs({"A"});
    auto task = start();
    ASSERT_TRUE(eventually([&] { return !cloud.requests("GET", "/agent/authenticated/programs").empty(); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);
    stop->set(true);
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tail_engine.requests().empty());
    EXPECT_EQ(capture.records(), (std::vector{STARTING, SHUTDOWN, STOPPED}));
}

TEST_F(Pipeline, EndsAtOnceWhenTheProgramListOrTheContainerListIsNotToBeHad) {
    containers(nlohmann::json::array());
    cloud.reply("GET", "/agent/authenticated/programs", {.status = 500, .body = "down"});
    auto no_programs = start();
    // A failed program list ends the task without waiting for its signal, and STOPPED is then
    // never logged.
    ASSERT_EQ(no_programs.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(capture.contains("ERROR: Could not get remote state, so didn't start program logging."));
    EXPECT_FALSE(capture.contains(STOPPED));

    list_engine.reply("GET", "/v1.43/containers/json", FakeReply::json(500, {{"message", "engine trouble"}}));
    // The cloud still answers 500; its request count unchanged afterwards shows that the container
    // list is asked first and that its failure ends the task before the program list is fetched.
    auto requests_before = cloud.requests().size();
    auto no_containers = start();
    ASSERT_EQ(no_containers.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cloud.requests().size(), requests_before) << "no program list without the container list";
    EXPECT_FALSE(capture.contains(STOPPED));
    EXPECT_TRUE(tail_engine.requests().empty());
}

}  // namespace
}  // namespace tolvik::test
