/*
 * Tests AgentApi against a fake cloud for three calls: login (authorize), reading the device
 * programs, and the relay-change notification. Each test sets the fake's replies, loads an
 * AgentApi from the ApiDevice settings, runs one call with run_async or run_to_end, then checks
 * the returned value, the request the fake recorded and the captured log records. Login carries
 * the credentials in its JSON body and sends no Agent-Id or Agent-Secret header, while the other
 * two calls send both as headers. Each failure with a reply is checked to leave exactly one
 * record, DEBUG for login and ERROR otherwise, and a login that gets no reply leaves none.
 */
#include "parts/api/api.hpp"

#include "integration/api/api_fixture.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tolvik;
using parts::api::AgentApi;
using test::ApiDevice;
using test::FakeCloud;
using test::Reply;

namespace {

constexpr std::string_view LOGIN = "/agent/authenticate";
constexpr std::string_view PROGRAMS = "/agent/authenticated/programs";
constexpr std::string_view RELAY = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// The extra keys ("extra", "other") in this reply show that the login parser accepts keys it does
// not use.
const std::string LOGIN_REPLY = R"({"commandAndControlChannel":{"channel":"/consumers/agent-7","token":"t0k","extra":1},"other":true})";

// Loads a new AgentApi from the device's current settings on each call, so changes made to
// device.settings before a login take effect.
std::optional<parts::api::AuthorizeResponse> log_in(const ApiDevice& device) {
    return test::run_async(AgentApi::load(device.settings)->authorize());
}

// A port on which nothing listens any more.
std::uint16_t closed_port() {
    // Destroyed on return, so the port it held is left with nothing listening.
    FakeCloud cloud;
    return cloud.port();
}

// Keeps only these four names, in the order the recorded request carries them, so a test can check
// both which of them were sent and in what order.
std::vector<std::string> header_names(const test::RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        if (name == "Content-Type" || name == "Accept" || name == "Agent-Id" || name == "Agent-Secret") {
            names.push_back(name);
        }
    }
    return names;
}

class AgentApiTest : public testing::Test {
protected:
    void SetUp() override { test::log_everything_but_the_http_client(); }

    test::TrustTestCa trust;
    FakeCloud cloud;
    ApiDevice device{cloud.api_base_url()};
};

}  // namespace

TEST_F(AgentApiTest, LoginSendsTheDeviceFactsAsCompactSortedJson) {
    cloud.reply("POST", std::string(LOGIN), Reply{.body = LOGIN_REPLY});
    log::Capture capture;

    auto reply = log_in(device);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command_and_control_channel.channel, "/consumers/agent-7");
    EXPECT_EQ(reply->command_and_control_channel.token, "t0k");

    auto request = cloud.wait_for_request("POST", std::string(LOGIN), 5s);
    ASSERT_TRUE(request);
    // Keys come in alphabetical order with no spaces; deviceInfo is the fake uname's "-a" output
    // with its newline, and kernelConfig is empty because boot/ holds no config file yet, as the
    // DEBUG record shows.
    EXPECT_EQ(request->body,
              R"({"agentId":"agent-7","agentSecret":"s3cret-value","agentVersion":"1.0.16","architecture":"arm64",)"
              R"("deviceInfo":"Linux edge 6.1.0-rpi #1 SMP PREEMPT aarch64 GNU/Linux\n","kernelConfig":"",)"
              R"("operatingSystem":"linux"})");
    EXPECT_EQ(header_names(*request), (std::vector<std::string>{"Content-Type", "Accept"}));
    EXPECT_EQ(request->header("Content-Type"), "application/json");
    EXPECT_EQ(request->header("Accept"), "application/json");
    EXPECT_EQ(capture.records(), std::vector<std::string>{"DEBUG: Kernel config not found"});

    // With the configuration in place its text goes out as it is.
    device.dir.write("boot/config-6.1.0-rpi", "CONFIG_ARM64=y\n# \"quoted\"\n");
    ASSERT_TRUE(log_in(device));
    auto second = cloud.wait_for_request("POST", std::string(LOGIN), 5s, 2);
    ASSERT_TRUE(second);
    // The quotes and the newlines of the file reach the body only as JSON escapes; the text itself
    // is unchanged.
    EXPECT_NE(second->body.find(R"("kernelConfig":"CONFIG_ARM64=y\n# \"quoted\"\n")"), std::string::npos);
}

TEST_F(AgentApiTest, LoginWithoutUnameSendsEmptyDeviceFacts) {
    cloud.reply("POST", std::string(LOGIN), Reply{.body = LOGIN_REPLY});
    // No program exists at this path, so running uname fails; deviceInfo and kernelConfig then
    // both go out empty, even though a kernel config file is present.
    device.settings.device.uname_program = (device.dir / "bin/no-uname").string();
    device.dir.write("boot/config-6.1.0-rpi", "CONFIG_ARM64=y\n");
    log::Capture capture;

    ASSERT_TRUE(log_in(device));
    auto request = cloud.wait_for_request("POST", std::string(LOGIN), 5s);
    ASSERT_TRUE(request);
    EXPECT_NE(request->body.find(R"("deviceInfo":"","kernelConfig":"")"), std::string::npos);
    EXPECT_EQ(test::records_starting(capture, "DEBUG: Error fetching uname info: ").size(), 1u);
}

TEST_F(AgentApiTest, EveryFailedLoginIsOneDebugLineAndNothing) {
    struct Case {
        Reply reply;
        std::string line;  // the whole line, or its start when it ends in "…"
    };
    // The text used when the status is not 200 and the body gives no "message". For example, the
    // 503 case expects "DEBUG: Error: 503, ZQV-E10002 - Unhandled/unknown authentication error..
    // Dest: " followed by the base URL. A 201 with a valid login body fails in the same way.
    std::string row2 = "ZQV-E10002 - Unhandled/unknown authentication error.";
    for (const auto& [reply, line] : std::vector<Case>{
             {{.status = 401, .body = R"({"message":"Unknown agent"})"}, "DEBUG: Error: Unknown agent"},
             {{.status = 503, .body = "down"}, "DEBUG: Error: 503, " + row2 + ". Dest: " + cloud.api_base_url()},
             {{.status = 201, .body = LOGIN_REPLY}, "DEBUG: Error: 201, " + row2 + ". Dest: " + cloud.api_base_url()},
             {{.status = 200, .body = "<html>"}, "DEBUG: Error: …"},
             {{.status = 200, .body = ""}, "DEBUG: Error: …"},
             {{.status = 200, .body = R"({"commandAndControlChannel":{"channel":"c"}})"}, "DEBUG: Error: …"},
             {{.status = 200, .body = R"({"commandAndControlChannel":{"channel":"c","token":7}})"}, "DEBUG: Error: …"},
             {{.status = 401, .body = R"({"error":"no message key"})"}, "DEBUG: Error: …"},
         }) {
        cloud.reply_once("POST", std::string(LOGIN), reply);
        log::Capture capture;
        EXPECT_FALSE(log_in(device)) << reply.status << " " << reply.body;
        auto records = test::records_starting(capture, "DEBUG: Error");
        ASSERT_EQ(records.size(), 1u) << reply.status << " " << reply.body;
        // "…" is one character but several bytes in UTF-8, so its length is taken from a
        // std::string rather than counted as 1.
        if (line.ends_with("…")) {
            EXPECT_TRUE(records[0].starts_with(line.substr(0, line.size() - std::string("…").size()))) << records[0];
        } else {
            EXPECT_EQ(records[0], line);
        }
        // Whatever the failure, the secret from the config file must not show up in any record.
        EXPECT_FALSE(test::any_record_contains(capture, test::AGENT_SECRET));
    }
}

TEST_F(AgentApiTest, ALoginWithoutAReplyLogsNothing) {
    device.dir.write("boot/config-6.1.0-rpi", "CONFIG_ARM64=y\n");
    // A cloud that holds the login past its time limit, and one that is not there at all.
    cloud.reply("POST", std::string(LOGIN), Reply{.never_answer = true});
    // A short limit, so the login that is never answered fails within half a second.
    device.settings.login_timeout = 500ms;
    ApiDevice unreachable{"https://localhost:" + std::to_string(closed_port())};
    unreachable.dir.write("boot/config-6.1.0-rpi", "CONFIG_ARM64=y\n");
    // A timed-out login and a refused connection both fail with no log record, unlike the answered
    // failures above.
    for (const ApiDevice* from : {&device, &unreachable}) {
        log::Capture capture;
        EXPECT_FALSE(log_in(*from));
        EXPECT_EQ(capture.records(), std::vector<std::string>{});
    }
}

// The second program has no hardRealtime and reads as false; the unused "version" key of the first
// is accepted.
TEST_F(AgentApiTest, DeviceProgramsAreReadWithTheirDefaults) {
    cloud.reply("GET", std::string(PROGRAMS),
                Reply{.body = R"({"programs":[{"id":"p1","name":"Pump","hardRealtime":true,"version":3},)"
                              R"({"id":"p2","name":"Logger"}]})"});
    auto programs = test::run_async(AgentApi::load(device.settings)->get_device_programs());
    ASSERT_TRUE(programs);
    ASSERT_EQ(programs->size(), 2u);
    EXPECT_EQ((*programs)[0].id, "p1");
    EXPECT_EQ((*programs)[0].name, "Pump");
    EXPECT_TRUE((*programs)[0].hard_realtime);
    EXPECT_EQ((*programs)[1].id, "p2");
    EXPECT_FALSE((*programs)[1].hard_realtime);

    auto request = cloud.wait_for_request("GET", std::string(PROGRAMS), 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(header_names(*request),
              (std::vector<std::string>{"Content-Type", "Accept", "Agent-Id", "Agent-Secret"}));
    EXPECT_EQ(request->header("Agent-Id"), test::AGENT_ID);
    EXPECT_EQ(request->header("Agent-Secret"), test::AGENT_SECRET);

    // Answers the next request ahead of the standing reply set above, so an empty list can be
    // checked without a second fixture.
    cloud.reply_once("GET", std::string(PROGRAMS), Reply{.body = R"({"programs":[]})"});
    auto none = test::run_async(AgentApi::load(device.settings)->get_device_programs());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(AgentApiTest, AFailedProgramsRequestIsOneErrorLine) {
    struct Case {
        Reply reply;
        std::string line;
    };
    // Unlike the login's DEBUG line, this ERROR text carries no status or destination. It is given
    // for a non-200 status without a message, including a bodiless 204, and for an unreachable
    // cloud.
    std::string row2 = "ERROR: Error: ZQV-E10002 - Unhandled/unknown authentication error.";
    // The last four bodies fail to parse: not JSON, a program without a name, a string where
    // hardRealtime must be a boolean, and a repeated "id" key, which is refused rather than
    // resolved.
    for (const auto& [reply, line] : std::vector<Case>{
             {{.status = 401, .body = R"({"message":"Agent not found"})"}, "ERROR: Error: Agent not found"},
             {{.status = 500, .body = "oops"}, row2},
             {{.status = 204}, row2},
             {{.status = 200, .body = "not json"}, "ERROR: Error: …"},
             {{.status = 200, .body = R"({"programs":[{"id":"p1","name":"a"},{"id":"p2"}]})"}, "ERROR: Error: …"},
             {{.status = 200, .body = R"({"programs":[{"id":"p1","name":"a","hardRealtime":"yes"}]})"},
              "ERROR: Error: …"},
             {{.status = 200, .body = R"({"programs":[{"id":"p1","id":"p1","name":"a"}]})"}, "ERROR: Error: …"},
         }) {
        cloud.reply_once("GET", std::string(PROGRAMS), reply);
        log::Capture capture;
        EXPECT_FALSE(test::run_async(AgentApi::load(device.settings)->get_device_programs())) << reply.body;
        auto records = test::records_starting(capture, "ERROR: ");
        ASSERT_EQ(records.size(), 1u) << reply.body;
        // For parse failures only the "ERROR: Error: " start is checked, together with the record
        // not being the generic one.
        if (line.ends_with("…")) {
            EXPECT_TRUE(records[0].starts_with("ERROR: Error: ")) << records[0];
            EXPECT_NE(records[0], row2);
        } else {
            EXPECT_EQ(records[0], line);
        }
    }

    ApiDevice unreachable{"https://localhost:" + std::to_string(closed_port())};
    log::Capture capture;
    EXPECT_FALSE(test::run_async(AgentApi::load(unreachable.settings)->get_device_programs()));
    EXPECT_EQ(capture.records(), std::vector<std::string>{row2});
}

TEST_F(AgentApiTest, RelayNotificationSendsNoBodyAndTakesOnly200) {
    // The body of a 200 reply is not read, so "ignored" has no effect on the result.
    cloud.reply_once("POST", std::string(RELAY), Reply{.status = 200, .body = "ignored"});
    AgentApi api = AgentApi::load(device.settings).value();
    {
        log::Capture capture;
        EXPECT_TRUE(test::run_to_end(api.notify_relay_changes_completed()).ok());
        EXPECT_EQ(capture.records(), std::vector<std::string>{
                                         "INFO: Informed cloud that the latest relay configuration requests have been met."});
    }
    auto request = cloud.wait_for_request("POST", std::string(RELAY), 5s);
    ASSERT_TRUE(request);
    // The notification goes out with an empty body, yet still with the JSON Content-Type and
    // Accept headers and both credential headers.
    EXPECT_EQ(request->body, "");
    EXPECT_EQ(header_names(*request),
              (std::vector<std::string>{"Content-Type", "Accept", "Agent-Id", "Agent-Secret"}));

    // Any status but 200 fails with a fixed error text and the single generic ZQV record, whatever
    // body came back.
    for (int status : {201, 204, 401}) {
        // (A 204 cannot carry a body.)
        cloud.reply_once("POST", std::string(RELAY), Reply{.status = status, .body = status == 204 ? "" : "not read"});
        log::Capture capture;
        auto result = test::run_to_end(api.notify_relay_changes_completed());
        ASSERT_FALSE(result.ok()) << status;
        EXPECT_EQ(result.error(), "Could not notify API of completion of relay changes");
        EXPECT_EQ(capture.records(),
                  std::vector<std::string>{"ERROR: ZQV-E10002 - Unhandled/unknown authentication error."});
    }
}
