// The container operations against the fake engine, for the list replies and statuses a
// real engine does not give on demand.

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/position_writer.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvik::parts::deploy {
namespace {

namespace net = boost::asio;
using platform::DockerClient;
using test::FakeEngine;
using test::FakeReply;
using test::run_awaitable;
using testing::ElementsAre;

// Both the route and the filter in targets_after_list use this path without any query.
const std::string LIST = "/v1.43/containers/json";

// Builds one entry of the engine's list reply. Id comes from the first name, Labels is null, and
// Created is left out entirely when created is nullopt.
nlohmann::json container(std::vector<std::string> names, std::string state = "running",
                         std::optional<std::int64_t> created = 1700000000) {
    nlohmann::json entry{{"Id", "id-" + names.front()}, {"Names", names}, {"State", state}, {"Labels", nullptr}};
    if (created) entry["Created"] = *created;
    return entry;
}

// A single-element brace list would make nlohmann::json the element itself, not an array.
FakeReply list_reply(std::vector<nlohmann::json> entries) { return FakeReply::json(200, nlohmann::json(entries)); }

class DockerManagerTest : public testing::Test {
protected:
    // The client stays muted, as it is in production.
    DockerManagerTest() { log::init(log::Level::Trace, {"tolvik::platform::docker_client"}); }

    bool flag() {
        // Reads the shared flag under its lock, as the manager would see it.
        return run_awaitable([](runtime::Shared<bool> cell) -> net::awaitable<bool> {
            co_return *co_await cell->lock();
        }(program_logs_current));
    }
    // Requests other than container listings, which shows what the manager did after finding or
    // missing a container.
    std::vector<std::string> targets_after_list() {
        std::vector<std::string> seen;
        for (const auto& request : engine.requests()) {
            if (request.path() != LIST) seen.push_back(request.method + " " + request.target);
        }
        return seen;
    }

    test::TempDir positions;
    FakeEngine engine;
    DockerClient docker{engine.socket_path()};
    // The 50 ms is the pause before removal, as the timing check in the removal test confirms.
    DockerManager manager{{positions.path(), std::chrono::milliseconds(50)}};
    // Starts raised; a start, stop or removal that reaches an existing container lowers it.
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
};

TEST_F(DockerManagerTest, ListKeysByFirstNameWithoutLeadingSlashesAndTheFirstContainerWins) {
    // "//x" loses all its leading slashes and becomes "x" too, but the first entry keeps the key,
    // so x stays running with Created 10.
    engine.reply("GET", LIST,
                 list_reply({container({"/x"}, "running", 10), container({"//x"}, "exited", 20),
                                       container({"///y", "/alias"}, "created", std::nullopt)}));
    auto listed = run_awaitable(manager.list_containers(docker));
    ASSERT_TRUE(listed.ok()) << listed.error().debug();
    // y is keyed by its first name, so "/alias" is ignored, and its missing Created becomes
    // nullopt.
    EXPECT_EQ(*listed, (ProgramStatuses{{"x", {10, "x", "running"}}, {"y", {std::nullopt, "y", "created"}}}));
    // filters=%7B%7D is an empty JSON object, URL-encoded.
    EXPECT_EQ(engine.requests().at(0).target, "/v1.43/containers/json?all=true&size=false&filters=%7B%7D");
}

TEST_F(DockerManagerTest, ListFailsOnEveryReplyThatIsNotAContainerList) {
    // In turn these are an empty Names array, a missing Names, a missing State, a Created that is
    // a string, a name that is no string, an object instead of a list, cut-off JSON and an error
    // status.
    const FakeReply replies[] = {
        list_reply({{{"Names", nlohmann::json::array()}, {"State", "running"}}}),
        list_reply({{{"State", "running"}}}),
        list_reply({{{"Names", {"/a"}}}}),
        list_reply({{{"Names", {"/a"}}, {"State", "running"}, {"Created", "yesterday"}}}),
        list_reply({{{"Names", {"/a", 7}}, {"State", "running"}}}),
        FakeReply::json(200, {{"not", "a list"}}),
        FakeReply::text(200, "[{", "application/json"),
        FakeReply::json(500, {{"message", "engine down"}}),
    };
    for (const auto& reply : replies) {
        engine.reply("GET", LIST, reply);
        log::Capture capture;
        auto listed = run_awaitable(manager.list_containers(docker));
        EXPECT_FALSE(listed.ok()) << reply.body;
        // Every rejected reply is logged exactly once.
        EXPECT_EQ(capture.records().size(), 1u) << reply.body;
    }
}

TEST_F(DockerManagerTest, OnlyAWholeNameMatchesAndAnyOfAContainersNamesWill) {
    // "/abcd" does not match "abc" by prefix, while the second name of another container does.
    engine.reply("GET", LIST, list_reply({container({"/abcd"}), container({"/other", "/abc"})}));
    engine.reply("POST", "/v1.43/containers/abc/start", FakeReply::empty(204));
    run_awaitable(manager.start_container(docker, "abc", program_logs_current));
    EXPECT_THAT(targets_after_list(), ElementsAre("POST /v1.43/containers/abc/start"));

    engine.reply("GET", LIST, list_reply({container({"/abcd"}), container({"/ABC"})}));
    // A fresh raised cell, since the successful start above lowered the old one.
    program_logs_current = runtime::make_shared_cell(true);
    log::Capture capture;
    // "/ABC" differs only in case and does not match, so neither call sends a request, lowers the
    // flag or logs anything.
    run_awaitable(manager.start_container(docker, "abc", program_logs_current));
    run_awaitable(manager.stop_container(docker, "abc", program_logs_current));
    // Requests pile up across the test, so the single start is still the one from the first round.
    EXPECT_THAT(targets_after_list(), ElementsAre("POST /v1.43/containers/abc/start"));
    EXPECT_TRUE(flag());
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(DockerManagerTest, StartOfARunningContainerCountsAs304SuccessAndStoresNow) {
    engine.reply("GET", LIST, list_reply({container({"/p1"})}));
    engine.reply("POST", "/v1.43/containers/p1/start", FakeReply::empty(304));
    // A stale position and a raised flag from an earlier run are both replaced.
    cc::program_logs::LogPositions stale;
    stale.last_position["p1"] = {"5"};
    // A stale position and a raised refresh flag that the successful start must overwrite.
    stale.refresh_tailing = true;
    ASSERT_TRUE(stale.save(positions.path(), "p1").ok());

    using namespace std::chrono;
    // Stored positions are microseconds since the epoch, so the start must write a value between
    // these two readings.
    auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    log::Capture capture;
    run_awaitable(manager.start_container(docker, "p1", program_logs_current));
    auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();

    // A 304, meaning the container already runs, is handled as a normal start.
    EXPECT_THAT(capture.records(), ElementsAre("INFO: Container with name p1 exists, starting."));
    EXPECT_FALSE(flag());
    auto stored = cc::program_logs::LogPositions::load(positions.path(), "p1");
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->refresh_tailing);
    auto timestamp = std::stoll(stored->get_timestamp("p1").value());
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, after);
}

TEST_F(DockerManagerTest, AFailedStartLeavesTheFlagLoweredAndThePositionUnwritten) {
    engine.reply("GET", LIST, list_reply({container({"/p1"})}));
    engine.reply("POST", "/v1.43/containers/p1/start", FakeReply::text(500, "cannot start"));
    // The flag is lowered before the start request, so a failed start still leaves it down.
    run_awaitable(manager.start_container(docker, "p1", program_logs_current));
    EXPECT_FALSE(flag());
    // Waits for the position writer, so the check for a missing file cannot run before a pending
    // write lands.
    cc::program_logs::position_writer().wait_until_written();
    EXPECT_FALSE(std::filesystem::exists(positions / "p1.json"));
}

TEST_F(DockerManagerTest, StopSendsNoTimeoutAndIgnoresTheAnswer) {
    engine.reply("GET", LIST, list_reply({container({"/p1"}, "exited")}));
    // The reply for each round is registered after that round's stop. Whatever a stop gets back,
    // the log holds only the stopping line.
    for (const auto& reply : {FakeReply::empty(304), FakeReply::json(500, {{"message", "nope"}})}) {
        log::Capture capture;
        run_awaitable(manager.stop_container(docker, "p1", program_logs_current));
        EXPECT_THAT(capture.records(), ElementsAre("INFO: Container with name p1 exists, stopping."));
        engine.reply("POST", "/v1.43/containers/p1/stop", reply);
    }
    // The targets have no query, so the stop carries no timeout parameter.
    EXPECT_THAT(targets_after_list(), ElementsAre("POST /v1.43/containers/p1/stop", "POST /v1.43/containers/p1/stop"));
    EXPECT_FALSE(flag());
}

// The removal counts only once the engine no longer knows the container, whatever the
// removal request itself was answered.
TEST_F(DockerManagerTest, RemovePausesThenForcesTheRemovalAndSucceedsOnlyOnceTheContainerIsGone) {
    engine.reply("GET", LIST, list_reply({container({"/p1"}, "exited")}));
    const FakeReply gone = FakeReply::json(404, {{"message", "No such container: p1"}});
    const FakeReply still_there = FakeReply::json(200, {{"Id", "id-/p1"}, {"State", {{"Running", false}}}});
    struct Case {
        const char* label;
        FakeReply removal;
        FakeReply inspect;
        bool removed;
    };
    // Whether a removal counts is decided by the inspect reply alone: a 404 means the container is
    // gone, and a refused or failed removal request does not decide it either way.
    const Case cases[] = {
        {"removed", FakeReply::empty(204), gone, true},
        {"refused", FakeReply::json(409, {{"message", "removal of container p1 is already in progress"}}), still_there, false},
        {"answered but still there", FakeReply::empty(204), still_there, false},
        {"failed after it went", FakeReply::json(500, {{"message", "device or resource busy"}}), gone, true},
        {"cannot be told gone", FakeReply::empty(204), FakeReply::text(500, "engine trouble"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        engine.reply("DELETE", "/v1.43/containers/p1", c.removal);
        engine.reply("GET", "/v1.43/containers/p1/json", c.inspect);
        log::Capture capture;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run_awaitable(manager.remove_container(docker, "p1", program_logs_current)).ok(), c.removed);
        // Every removal waits at least the configured 50 ms pause before it goes on.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
        EXPECT_THAT(capture.records(),
                    ElementsAre("INFO: Attempting to remove container p1.",
                                "INFO: Container with name p1 exists, starting removal.",
                                "INFO: Mandatory sleep of 8 seconds",
                                c.removed ? "INFO: Successfully removed container p1." : "ERROR: Failed to remove container p1."));
    }
    auto removals = engine.requests_to("DELETE", "/v1.43/containers/p1");
    ASSERT_EQ(removals.size(), std::size(cases));
    // Only the first removal's query is checked: volumes are kept, links left alone and the
    // removal forced.
    EXPECT_EQ(removals[0].query(), "v=false&force=true&link=false");
    // Each case inspects the container exactly once after its removal.
    EXPECT_EQ(engine.requests_to("GET", "/v1.43/containers/p1/json").size(), std::size(cases));
    EXPECT_FALSE(flag());
}

TEST_F(DockerManagerTest, RemoveOfAMissingContainerNeitherPausesNorLowersTheFlag) {
    engine.reply("GET", LIST, FakeReply::json(200, nlohmann::json::array()));
    // With a one-hour pause the test would hang if a missing container still caused the wait.
    DockerManager slow{{positions.path(), std::chrono::hours(1)}};
    log::Capture capture;
    EXPECT_TRUE(run_awaitable(slow.remove_container(docker, "p1", program_logs_current)).ok());
    EXPECT_THAT(capture.records(), ElementsAre("INFO: Attempting to remove container p1.",
                                               "INFO: No container with name p1 found."));
    EXPECT_TRUE(flag());
    EXPECT_TRUE(targets_after_list().empty());
}

TEST_F(DockerManagerTest, AFailedListEndsStartStopAndRemoveBeforeAnyOtherRequest) {
    engine.reply("GET", LIST, FakeReply::text(500, "broken"));
    run_awaitable(manager.start_container(docker, "p1", program_logs_current));
    run_awaitable(manager.stop_container(docker, "p1", program_logs_current));
    EXPECT_FALSE(run_awaitable(manager.remove_container(docker, "p1", program_logs_current)).ok());
    // Start, stop and remove all end once the list fails, with no request to the container itself;
    // remove reports the failure, while start and stop return nothing to check.
    EXPECT_TRUE(targets_after_list().empty());
    EXPECT_TRUE(flag());
}

TEST_F(DockerManagerTest, AHeadThatNeverComesFailsTheListAfterTheClientsLimit) {
    engine.reply("GET", LIST, FakeReply::silence());
    // A separate client with a 100 ms head limit. Its list times out, and the start that uses it
    // ends at the failed list with the flag still raised.
    DockerClient impatient(engine.socket_path(), std::chrono::milliseconds(100));
    auto listed = run_awaitable(manager.list_containers(impatient));
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind, platform::DockerError::Kind::Timeout);
    run_awaitable(manager.start_container(impatient, "p1", program_logs_current));
    EXPECT_TRUE(flag());
}

TEST_F(DockerManagerTest, AProgramIdThatIsNotOnePathComponentReachesNoRequestAndNoFile) {
    engine.reply("GET", LIST, list_reply({container({"/p1"})}));
    // The empty id, ".", "..", a slash, a step up and an embedded NUL are rejected before any
    // request is sent, even the list.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../p1", std::string("p1\0x", 4)}) {
        run_awaitable(manager.start_container(docker, id, program_logs_current));
        run_awaitable(manager.stop_container(docker, id, program_logs_current));
        // Removal of such an id reports success while sending nothing.
        EXPECT_TRUE(run_awaitable(manager.remove_container(docker, id, program_logs_current)).ok());
    }
    EXPECT_TRUE(engine.requests().empty());
    cc::program_logs::position_writer().wait_until_written();
    // No position file is written for any of them.
    EXPECT_TRUE(std::filesystem::is_empty(positions.path()));
    EXPECT_TRUE(flag());
}

TEST_F(DockerManagerTest, PullSendsTheCredentialAndSucceedsEvenWithAnErrorItem) {
    engine.reply("POST", "/v1.43/images/create",
                 FakeReply::chunked_pieces(200, "application/json",
                                           {test::progress_item({{"status", "Pulling from app"}}),
                                            test::progress_item({{"errorDetail", {{"message", "x"}}}, {"error", "x"}})}));
    log::Capture capture;
    // The error item in the progress stream does not fail the pull. The password's "+", "/" and
    // "?" test the escaping in the header.
    auto pulled = run_awaitable(manager.pull_image(docker, "app:1", "reg.example/", "user", "s3cret+/?"));
    EXPECT_TRUE(pulled.ok());
    EXPECT_THAT(capture.records(), ElementsAre("INFO: Attempting to pull image: app:1",
                                               "INFO: Successfully pulled image: app:1"));
    auto pull = engine.requests_to("POST", "/v1.43/images/create").at(0);
    // The registry prefix is joined to the image name before URL-encoding, and every other
    // parameter is sent empty.
    EXPECT_EQ(pull.query(), "fromImage=reg.example%2Fapp%3A1&fromSrc=&repo=&tag=&platform=&changes=");
    EXPECT_EQ(pull.body, "");
    // The credential is URL-safe base64 of JSON with null fields; serveraddress is the registry
    // prefix as given, trailing slash included.
    EXPECT_EQ(pull.header("X-Registry-Auth"),
              base64::encode_url_safe(R"({"username":"user","password":"s3cret+/?","auth":null,"email":null,)"
                                      R"("serveraddress":"reg.example/","identitytoken":null,"registrytoken":null})"));
}

TEST_F(DockerManagerTest, PullFailuresAreLoggedByKindAndNeverShowThePassword) {
    struct Case {
        FakeReply reply;
        std::string line;
    };
    const Case cases[] = {
        {FakeReply::json(500, {{"message", "unauthorized: authentication required"}}),
         "ERROR: Failed to pull image: app:1. Server responded with status code 500: unauthorized: authentication required"},
        {FakeReply::text(404, "no such image"),
         "ERROR: Failed to pull image: app:1. Server responded with status code 404: no such image"},
        {FakeReply::chunked_pieces(200, "application/json", {test::progress_item({{"status", "a"}}), "garbage\r\n"}),
         "ERROR: Unexpected error while pulling image app:1: Json { message: \"a progress item that is not JSON\" }"},
    };
    for (const auto& c : cases) {
        engine.reply("POST", "/v1.43/images/create", c.reply);
        log::Capture capture;
        auto pulled = run_awaitable(manager.pull_image(docker, "app:1", "", "user", "hunter2"));
        EXPECT_FALSE(pulled.ok());
        EXPECT_THAT(capture.records(), ElementsAre("INFO: Attempting to pull image: app:1", c.line));
        // No record may contain the password.
        for (const auto& record : capture.records()) EXPECT_EQ(record.find("hunter2"), std::string::npos);
    }
    // With no registry prefix the image name stands alone and the server address is empty.
    auto pull = engine.requests_to("POST", "/v1.43/images/create").at(0);
    // With an empty registry the image name is encoded alone.
    EXPECT_EQ(pull.query().substr(0, pull.query().find('&')), "fromImage=app%3A1");
    auto credential = nlohmann::json::parse(base64::decode_standard([&] {
                                                std::string text = pull.header("X-Registry-Auth");
                                                // Maps the URL-safe alphabet back to the standard
                                                // one so that decode_standard can read the header.
                                                for (auto& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
                                                return text;
                                            }())
                                                .value());
    EXPECT_EQ(credential["serveraddress"], "");
}

TEST_F(DockerManagerTest, PrewarmDoesNothingAndSucceeds) {
    // Prewarming sends nothing to the engine and always reports success.
    EXPECT_TRUE(run_awaitable(manager.prewarm_local_docker_cache(docker)).ok());
    EXPECT_TRUE(engine.requests().empty());
}

}  // namespace
}  // namespace tolvik::parts::deploy
