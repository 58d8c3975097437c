// The dispatch of command messages, with the Docker endpoint on a fake engine and the
// cloud on the fake cloud, so every request a message causes can be counted.

#include "parts/cc/dispatch.hpp"
#include "parts/cc/program_logs/position_writer.hpp"

#include "integration/api/api_fixture.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace tolvik;
using namespace std::chrono_literals;
namespace net = boost::asio;

namespace {

// Every container list the engine serves is a request to this path, so counting them shows whether
// a message reached a handler that touches containers.
const std::string LIST = "/v1.43/containers/json";

// The records of the agent's own levels above debug, in order.
std::vector<std::string> lines_of(const log::Capture& capture) {
    std::vector<std::string> lines;
    for (auto& record : capture.records()) {
        if (record.starts_with("ERROR: ") || record.starts_with("WARN: ") || record.starts_with("INFO: ")) {
            lines.push_back(record);
        }
    }
    return lines;
}

class DispatchTest : public testing::Test {
protected:
    // Points DOCKER_HOST at the fake engine, which lists no containers, and gives the cloud an
    // empty program list, so handlers find nothing to act on.
    void SetUp() override {
        test::log_everything_but_the_http_client();
        ::setenv("DOCKER_HOST", ("unix://" + engine.socket_path()).c_str(), 1);
        engine.reply("GET", LIST, test::FakeReply::json(200, nlohmann::json::array()));
        cloud.reply("GET", "/agent/authenticated/programs", test::Reply{.body = R"({"programs":[]})"});
    }
    // DOCKER_HOST is process-wide, so it is removed after each test.
    void TearDown() override { ::unsetenv("DOCKER_HOST"); }

    // Runs one message through parse_and_switch_message to its end with a fresh DockerManager on
    // the temp positions directory; the tunnel hook only bumps the shared counter.
    void dispatch(const std::string& message) {
        parts::cc::DispatchSettings settings;
        settings.containers = parts::deploy::DockerManager({positions.path(), 10ms});
        settings.report.api = device.settings;
        settings.handle_request_to_get_latest_wireguard_config = [count = tunnel_updates] { ++*count; };
        test::run_async(parts::cc::parse_and_switch_message(message, nullptr, program_logs_current, settings));
    }

    test::TrustTestCa trust;
    test::FakeCloud cloud;
    test::ApiDevice device{cloud.api_base_url()};
    test::FakeEngine engine;
    test::TempDir positions;
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
    // Held by shared_ptr, so each dispatch's hook captures a copy of the pointer and its counts
    // outlive the settings.
    std::shared_ptr<std::atomic<int>> tunnel_updates = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

TEST_F(DispatchTest, EachMessageTextReachesItsHandlerOrIsTurnedAway) {
    const std::string unsupported = "ERROR: A message with an unsupported type arrived.";
    const std::string stop_unreadable =
        "ERROR: Got an advisory to stop a program but could not deserialize the request.";
    const std::string start_unreadable =
        "ERROR: Got an advisory to start a program but could not deserialize the request.";
    const std::string remove_unreadable =
        "ERROR: Got an advisory to remove a docker program but could not deserialize the request.";
    // Each message with the lines, container lists and tunnel updates it causes: type matching is
    // exact and case-sensitive, JSON that is not an object or has a non-string type passes
    // silently, wrong data shapes or a repeated programId are refused, and extra fields are
    // tolerated.
    struct Case {
        std::string message;
        std::vector<std::string> lines;
        std::size_t container_lists = 0;
        int tunnel_updates = 0;
    } cases[] = {
        {"type: request:stop-program", {"ERROR: A malformed message arrived."}},
        {R"([{"type":"request:stop-program"}])", {}},
        {R"({"type":7,"data":{"programId":"p"}})", {}},
        {R"({"type":"REQUEST:STOP-PROGRAM","data":{"programId":"p"}})", {unsupported}},
        {R"({"type":"wireguard:get-latest-config"})", {unsupported}},
        {R"({"type":"wireguard:let-latest-config","data":5})", {}, 0, 1},
        {R"({"type":"request:stop-program"})", {stop_unreadable}},
        {R"({"type":"request:stop-program","data":{"programId":5}})", {stop_unreadable}},
        {R"({"type":"request:stop-program","data":{"programId":"p","programId":"q"}})", {stop_unreadable}},
        {R"({"type":"request:start-program","data":[]})", {start_unreadable}},
        {R"({"type":"request:start-program","data":["p","q"]})", {start_unreadable}},
        {R"({"type":"request:start-program","data":"p"})", {start_unreadable}},
        {R"({"type":"request:remove-program","data":null})", {remove_unreadable}},
        {R"({"type":"request:stop-program","data":{"programId":"p","extra":true}})",
         {"INFO: Attempting to stop program 'p'."}, 1},
        {R"({"type":"request:start-program","data":["p"]})", {"INFO: Attempting to start program 'p'."}, 1},
        {R"({"type":"request:remove-program","data":{"programId":"p"}})",
         {"INFO: Attempting to remove container p.", "INFO: No container with name p found."}, 1},
        {R"({"type":"request:program-overview","data":{"ignored":true}})", {}, 1},
        {R"({"type":"deploy:advise","data":{"deviceName":"d"}})",
         {"ERROR: Got an advisory to start deployment but could not deserialize the request."}},
        {R"({"type":"deploy:advise"})",
         {"ERROR: Got an advisory to start deployment but could not deserialize the request."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The engine's request log and the tunnel counter accumulate across the loop, so each case
        // measures its own difference.
        auto lists = engine.requests_to("GET", LIST).size();
        int updates = *tunnel_updates;
        // A fresh capture per case, so only this message's lines are compared.
        log::Capture capture;
        dispatch(c.message);
        EXPECT_EQ(lines_of(capture), c.lines);
        EXPECT_EQ(engine.requests_to("GET", LIST).size() - lists, c.container_lists);
        EXPECT_EQ(*tunnel_updates - updates, c.tunnel_updates);
    }
}

TEST_F(DispatchTest, AProgramIdThatIsNotOnePathComponentIsRefusedBeforeAnyRequest) {
    for (const std::string type : {"request:start-program", "request:stop-program", "request:remove-program"}) {
        // Empty, dot, dot-dot and anything containing a slash are not a single path component.
        for (const std::string id : {"", ".", "..", "a/b", "../etc"}) {
            SCOPED_TRACE(type + " " + id);
            log::Capture capture;
            dispatch(nlohmann::json{{"type", type}, {"data", {{"programId", id}}}}.dump());
            auto lines = lines_of(capture);
            ASSERT_EQ(lines.size(), 1u);
            // Only the start of the refusal line is checked, from the quoted id onwards being
            // whatever follows.
            EXPECT_TRUE(lines[0].starts_with("ERROR: Refused program ID \"" + id + "\"")) << lines[0];
        }
    }
    // No engine request across all fifteen cases shows the refusal comes before any container
    // work.
    EXPECT_TRUE(engine.requests().empty());
    // Position writes may still be pending, so the writer is drained before checking that no
    // position file appeared.
    parts::cc::program_logs::position_writer().wait_until_written();
    EXPECT_TRUE(std::filesystem::is_empty(positions.path()));
}
