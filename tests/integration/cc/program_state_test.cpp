// Program-state reports: the containers come from a fake engine, the programs from the fake
// cloud, which also receives the report.

#include "parts/cc/program_state.hpp"

#include "integration/api/api_fixture.hpp"
#include "runtime/watch.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace tolvik;
using namespace std::chrono_literals;
namespace net = boost::asio;
using parts::cc::cc_global::ConnectionMode;

namespace {

const std::string PROGRAMS = "/agent/authenticated/programs";
const std::string REPORT = "/agent/authenticated/programs/report-status";

// SetUp gives the fake engine three containers: x exited with a creation time, no-time running
// without one, and stray, which no program in these tests names.
class ProgramStateTest : public testing::Test {
protected:
    void SetUp() override {
        test::log_everything_but_the_http_client();
        ::setenv("DOCKER_HOST", ("unix://" + engine.socket_path()).c_str(), 1);
        // The engine lists names with a leading slash; the report matches them to program ids
        // without it.
        engine.reply("GET", "/v1.43/containers/json",
                     test::FakeReply::json(200, nlohmann::json::parse(R"([
                         {"Names":["/x"],"State":"exited","Created":1700000000},
                         {"Names":["/no-time"],"State":"running"},
                         {"Names":["/stray"],"State":"running","Created":1}
                     ])")));
    }
    void TearDown() override { ::unsetenv("DOCKER_HOST"); }

    // A 50 ms period gives the timer test six ticks in its 300 ms wait.
    parts::cc::program_state::ReportSettings settings() const { return {.api = device.settings, .period = 50ms}; }

    // Runs one report to its end; its result is dropped because the cloud's requests and the log
    // are checked instead.
    void report() { (void)test::run_to_end(parts::cc::program_state::push_local_programs_state_to_cloud(settings())); }

    test::TrustTestCa trust;
    test::FakeCloud cloud;
    test::ApiDevice device{cloud.api_base_url()};
    test::FakeEngine engine;
};

}  // namespace

TEST_F(ProgramStateTest, EveryDeviceProgramIsReportedWithItsContainersStateInTheCloudsOrder) {
    // Cloud programs with a leading slash, one with no container, one whose container has no
    // creation time, and a repeated id.
    cloud.reply("GET", PROGRAMS, test::Reply{.body = R"({"programs":[
        {"id":"x","name":"Program X","hardRealtime":true},
        {"id":"/x","name":"Slashed"},
        {"id":"absent","name":"Absent"},
        {"id":"no-time","name":"No time"},
        {"id":"x","name":"Twice"}]})"});
    cloud.reply("POST", REPORT, test::Reply{});
    log::Capture capture;
    report();

    auto sent = cloud.requests("POST", REPORT);
    ASSERT_EQ(sent.size(), 1u);
    // One entry per cloud program in the cloud's order: "/x" and "absent" are not-deployed with
    // null createdAt, a missing Created gives null, x appears twice under each name, hardRealtime
    // is dropped, and stray is left out.
    EXPECT_EQ(sent[0].body,
              R"({"programs":[{"id":"x","name":"Program X","state":"exited","createdAt":1700000000},)"
              R"({"id":"/x","name":"Slashed","state":"not-deployed","createdAt":null},)"
              R"({"id":"absent","name":"Absent","state":"not-deployed","createdAt":null},)"
              R"({"id":"no-time","name":"No time","state":"running","createdAt":null},)"
              R"({"id":"x","name":"Twice","state":"exited","createdAt":1700000000}]})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    EXPECT_EQ(sent[0].header("Agent-Id"), std::string(test::AGENT_ID));
    EXPECT_EQ(sent[0].header("Agent-Secret"), std::string(test::AGENT_SECRET));
    EXPECT_TRUE(test::records_starting(capture, "ERROR: ").empty());
}

TEST_F(ProgramStateTest, ARefusalOrAMissingProgramListIsLoggedAndNoProgramsMeansNoReport) {
    struct Case {
        std::string name;
        test::Reply programs;
        test::Reply refusal;
        std::size_t reports;
        std::vector<std::string> errors;
    } cases[] = {
        {"refused", {.body = R"({"programs":[{"id":"x","name":"X"}]})"}, {.status = 500, .body = "oops"}, 1,
         {"ERROR: ZQV-E10011 - Cannot notify the server of the local system state.. oops"}},
        {"no programs", {.body = R"({"programs":[]})"}, {}, 0, {}},
        {"no program list", {.status = 503}, {}, 0,
         {"ERROR: Could not get remote state, so didn't check local program state."}},
    };
    // Report requests accumulate across cases, so the expected count is a running total: one after
    // "refused", unchanged after the other two.
    std::size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.reply("GET", PROGRAMS, c.programs);
        cloud.reply("POST", REPORT, c.refusal);
        log::Capture capture;
        report();
        reports += c.reports;
        EXPECT_EQ(cloud.requests("POST", REPORT).size(), reports);
        // The program list's own failure line comes first; this report's line is the last.
        auto errors = test::records_starting(capture, "ERROR: ");
        if (c.errors.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.back(), c.errors.back());
        }
    }
}

TEST_F(ProgramStateTest, AnEngineThatCannotListEndsTheReportBeforeTheCloudIsAsked) {
    // A 500 from the container list ends the report before any cloud request, even the program
    // list.
    engine.reply("GET", "/v1.43/containers/json", test::FakeReply::json(500, {{"message", "engine down"}}));
    log::Capture capture;
    report();
    EXPECT_TRUE(cloud.requests().empty());
    auto errors = test::records_starting(capture, "ERROR: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ERROR: Failed to list containers: Docker responded with status code 500: engine down");
}

TEST_F(ProgramStateTest, TheTimerReportsOnlyWhileOnline) {
    cloud.reply("GET", PROGRAMS, test::Reply{.body = R"({"programs":[{"id":"x","name":"X"}]})"});
    cloud.reply("POST", REPORT, test::Reply{});
    // Starts Autonomous so the timer's ticks send nothing.
    auto mode = runtime::make_shared_cell(ConnectionMode::Autonomous);
    auto stop = runtime::Watch<bool>::create(false);
    net::io_context io;
    // The report loop races the stop watch's change, and whichever finishes first ends the
    // coroutine, so stop->set(true) below ends it.
    auto run = [](runtime::Shared<ConnectionMode> mode, parts::cc::program_state::ReportSettings settings,
                  std::shared_ptr<runtime::Watch<bool>> stop) -> net::awaitable<void> {
        using namespace net::experimental::awaitable_operators;
        auto stopped = stop->subscribe();
        co_await (parts::cc::program_state::send_program_state_to_cloud(mode, settings) || stopped.changed());
    };
    // use_future lets the test thread wait for the coroutine after stopping it.
    auto done = net::co_spawn(io, run(mode, settings(), stop), net::use_future);
    std::thread worker([&] { io.run(); });

    std::this_thread::sleep_for(300ms);  // six ticks
    EXPECT_TRUE(cloud.requests("POST", REPORT).empty());
    test::run_async([](runtime::Shared<ConnectionMode> mode) -> net::awaitable<void> {
        *(co_await mode->lock()) = ConnectionMode::Online;
    }(mode));
    // Two reports after going Online show the timer keeps reporting on later ticks, not just once.
    EXPECT_TRUE(cloud.wait_for_request("POST", REPORT, 5s, 2).has_value());

    stop->set(true);
    // done.get() returns once the race ends and rethrows any exception from the coroutine; only
    // then does io.run return and the worker join.
    done.get();
    worker.join();
}
