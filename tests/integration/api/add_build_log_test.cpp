/*
 * Checks the build-report calls against a fake cloud. Each test sets the fake's replies for the
 * add-log and status paths, runs one call to its end with run_to_end, and compares the requests
 * the fake recorded with the log records captured meanwhile. An accepted error line is followed by
 * a second request that marks the build failed. Only status 200 counts as accepted; any other
 * status is logged as one error record with the status and body. A report that reaches no server
 * gives a failed Result and no record.
 */
#include "parts/api/add_build_log.hpp"

#include "integration/api/api_fixture.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::parts::api::add_build_log;
using test::FakeCloud;
using test::Reply;
using test::run_to_end;

namespace {

const std::string ADD_LOG = "/agent/authenticated/builds/add-log";
const std::string FAILED = "/agent/authenticated/builds/set-status/failed";
const std::string COMPLETED = "/agent/authenticated/builds/set-status/completed";

class BuildReportTest : public testing::Test {
protected:
    // Trace level lets DEBUG records reach the captures, while the HTTP client's own records stay
    // out so the expected record lists can be matched exactly.
    void SetUp() override { test::log_everything_but_the_http_client(); }

    // Declared first, so it exists before the fake cloud and the device settings are built.
    test::TrustTestCa trust;
    FakeCloud cloud;
    test::ApiDevice device{cloud.api_base_url()};
};

}  // namespace

TEST_F(BuildReportTest, AnAcceptedLineIsLoggedWithoutThePrefix) {
    cloud.reply("POST", ADD_LOG, Reply{.status = 200});
    log::Capture capture;
    // The cloud gets the message with "[Agent] " in front, but the log line carries it bare; false
    // marks it as not an error line, so no failed mark follows.
    EXPECT_TRUE(run_to_end(add_log_to_build_deployment("b-1", "Pulling image", false, device.settings)).ok());

    auto request = cloud.wait_for_request("POST", ADD_LOG, 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Pulling image"})");
    EXPECT_EQ(request->header("Agent-Id"), test::AGENT_ID);
    EXPECT_EQ(request->header("Agent-Secret"), test::AGENT_SECRET);
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    EXPECT_EQ(capture.records(), std::vector<std::string>{"INFO: Informed cloud of build log message: Pulling image"});
    EXPECT_TRUE(cloud.requests("POST", FAILED).empty());
}

TEST_F(BuildReportTest, AnAcceptedErrorLineMarksTheBuildFailedOnce) {
    cloud.reply("POST", ADD_LOG, Reply{.status = 200});
    cloud.reply("POST", FAILED, Reply{.status = 200});
    log::Capture capture;
    EXPECT_TRUE(run_to_end(add_log_to_build_deployment("b-2", "Image pull failed", true, device.settings)).ok());

    auto line = cloud.requests("POST", ADD_LOG);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].body, R"({"buildId":"b-2","buildLogType":"error","message":"[Agent] Image pull failed"})");
    auto marks = cloud.requests("POST", FAILED);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].body, R"({"buildId":"b-2"})");
    EXPECT_EQ(capture.records(), (std::vector<std::string>{"INFO: Informed cloud of build log message: Image pull failed",
                                                           "INFO: Informed cloud of build deployment failure."}));
}

TEST_F(BuildReportTest, ARefusedLineIsLoggedAndDoesNotMarkTheBuild) {
    // 201 and 204 are refused like 500, since only 200 is accepted. The 204 goes out with an empty
    // body, so its expected record is "204, : Disk full".
    for (int status : {201, 204, 500}) {
        std::string body = status == 204 ? "" : "refused " + std::to_string(status);
        // No reply is set for the failed path, and the final check shows it was never asked for,
        // though every line here is an error line.
        cloud.reply_once("POST", ADD_LOG, Reply{.status = status, .body = body});
        log::Capture capture;
        EXPECT_TRUE(run_to_end(add_log_to_build_deployment("b-3", "Disk full", true, device.settings)).ok());
        EXPECT_EQ(capture.records(),
                  std::vector<std::string>{"ERROR: Could not inform cloud of build log message; " +
                                           std::to_string(status) + ", " + body + ": Disk full"});
    }
    EXPECT_TRUE(cloud.requests("POST", FAILED).empty());
}

TEST_F(BuildReportTest, StatusChangesTakeOnly200) {
    struct Case {
        std::string path;
        bool completed;
        Reply reply;
        std::string line;
    };
    // Each case names the path, which call to run, the fake's reply and the one record expected; a
    // refused reply puts its body after the comma, empty for the 204, which gives "204, .".
    for (const auto& [path, completed, reply, line] : std::vector<Case>{
             {COMPLETED, true, {.status = 200}, "INFO: Informed cloud of build deployment completion."},
             {COMPLETED, true, {.status = 204}, "ERROR: Could not inform cloud of build deployment completion; 204, ."},
             {FAILED, false, {.status = 200}, "INFO: Informed cloud of build deployment failure."},
             {FAILED, false, {.status = 201, .body = "made"},
              "ERROR: Could not inform cloud of build deployment failure; 201, made."},
         }) {
        cloud.reply_once("POST", path, reply);
        // The fake keeps every request across rounds, so the count is taken before the call and
        // exactly one more is expected after it.
        std::size_t before = cloud.requests("POST", path).size();
        log::Capture capture;
        auto result = completed ? run_to_end(mark_build_deployment_as_completed("b-4", device.settings))
                                : run_to_end(mark_build_deployment_as_failed("b-4", device.settings));
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(capture.records(), std::vector<std::string>{line});
        auto requests = cloud.requests("POST", path);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().body, R"({"buildId":"b-4"})");
    }
}

TEST_F(BuildReportTest, AReportThatCannotBeSentLogsNothing) {
    std::uint16_t port;
    {
        // The fake cloud is destroyed at the end of this block, leaving its port with no listener,
        // so every call below fails to connect.
        FakeCloud gone;
        port = gone.port();
    }
    device.settings.base_url = "https://localhost:" + std::to_string(port);
    log::Capture capture;
    EXPECT_FALSE(run_to_end(add_log_to_build_deployment("b-5", "x", true, device.settings)).ok());
    EXPECT_FALSE(run_to_end(mark_build_deployment_as_completed("b-5", device.settings)).ok());
    // A connection that never happens gives a failed Result but, unlike a refused reply, no log
    // record at all.
    EXPECT_EQ(capture.records(), std::vector<std::string>{});
}
