// The apps list against the fake engine: entries without names or labels, engine failures,
// and the device name as the configuration file gives it.

#include "integration/web_server/web_server_fixture.hpp"
#include "support/run_awaitable.hpp"
#include "web_server/apps_list.hpp"

#include <gmock/gmock.h>

#include <future>

namespace tolvik::test {
namespace {

// The engine API path with its version prefix. Replies are matched on the path, while the recorded
// target also carries the query, as checked at the end of the first test.
const std::string LIST = "/v1.43/containers/json";

class AppsListTest : public WebServerTest {
protected:
    // Runs the coroutine to completion, reading the fixture's configuration file.
    Result<std::string, web_server::AppsListError> apps() { return run_awaitable(web_server::get_visible_apps_json(dir / "config/default.yml")); }
    // Sets a standing engine reply whose body is the given JSON text.
    void list(const std::string& containers) { engine.reply("GET", LIST, FakeReply::json(200, nlohmann::json::parse(containers))); }
};

TEST_F(AppsListTest, ListsLabelledRunningContainersInEngineOrderAndLogsTheSkippedOnes) {
    // Only exact lowercase "true" makes isVisible true, as the expected "C" tile shows. appUrl and
    // isVisible are required, while a missing name becomes "Unnamed" and a missing icon becomes
    // "none". "half" lacks isVisible, so it is logged with its labels sorted by key and its quotes
    // escaped. null labels and absent labels are logged separately.
    list(R"([
        {"Names":["/b"],"Labels":{"zqv.app.appUrl":"http://b","zqv.app.isVisible":"false","zqv.app.appName":"B","zqv.app.appIcon":"b.png"}},
        {"Names":["/plain"],"Labels":null},
        {"Id":"x"},
        {"Names":["/half"],"Labels":{"zqv.app.appUrl":"http://half","com.example":"q\"uote"}},
        {"Names":["/a"],"Labels":{"zqv.app.appUrl":"","zqv.app.isVisible":"true"}},
        {"Names":["/c"],"Labels":{"zqv.app.appUrl":"http://c","zqv.app.isVisible":"TRUE","zqv.app.appName":"C"}}
    ])");
    log::Capture capture;
    auto json = apps();
    ASSERT_TRUE(json.ok()) << json.error().text;
    EXPECT_EQ(*json,
              R"({"apps":{"deviceName":"Screen 1","list":[)"
              R"({"appIcon":"b.png","appUrl":"http://b","isVisible":false,"name":"B"},)"
              R"({"appIcon":"none","appUrl":"","isVisible":true,"name":"Unnamed"},)"
              R"({"appIcon":"none","appUrl":"http://c","isVisible":false,"name":"C"}]}})");
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  R"(ERROR: Container skipped (no labels): ["/plain"])",
                  R"(ERROR: Container skipped (no labels): absent)",
                  R"(ERROR: Container skipped due to missing required labels: {"com.example": "q\"uote", "zqv.app.appUrl": "http://half"})",
              }));
    ASSERT_EQ(engine.requests_to("GET", LIST).size(), 1u);
    // all=false asks the engine for running containers only. filters is the percent-encoded empty
    // JSON object.
    EXPECT_EQ(engine.requests_to("GET", LIST)[0].target, LIST + "?all=false&size=false&filters=%7B%7D");
}

TEST_F(AppsListTest, DeviceNameIsTheConfiguredTextOrBrenvik) {
    list("[]");
    // Strings, including the empty string, are used as given. Numbers and booleans become their
    // text. A missing key, a null value, a sequence or a map falls back to "Brenvik".
    const std::pair<std::string, std::string> cases[] = {
        {"device_name: Hall\n", "Hall"}, {"device_name: \"\"\n", ""}, {"", "Brenvik"},
        {"device_name: 42\n", "42"},     {"device_name: true\n", "true"}, {"device_name:\n", "Brenvik"},
        {"device_name: [a]\n", "Brenvik"}, {"device_name: {a: 1}\n", "Brenvik"},
    };
    for (const auto& [line, name] : cases) {
        // The file is rewritten for each case with the agent credentials and the case's line
        // appended.
        dir.write("config/default.yml", "agent_id: a\nagent_secret: s\n" + line);
        auto json = apps();
        ASSERT_TRUE(json.ok()) << json.error().text;
        EXPECT_EQ(*json, nlohmann::json({{"apps", {{"deviceName", name}, {"list", nlohmann::json::array()}}}}).dump())
            << line;
    }
}

TEST_F(AppsListTest, EngineFailuresAreFailureTextsAndTheConfigurationIsNotRead) {
    // No configuration file at all: a list that fails never gets as far as loading it.
    std::filesystem::remove(dir / "config/default.yml");
    // An error status with its message, unparseable JSON, an object instead of an array and a
    // non-string label value. The last three share one text. StartsWith allows further detail
    // after it.
    const std::pair<FakeReply, std::string> cases[] = {
        {FakeReply::json(500, {{"message", "boom"}}), "Failed to list containers: Docker responded with status code 500: boom"},
        {FakeReply::text(200, "[{", "application/json"), "Failed to list containers: error reading the Docker engine's JSON"},
        {FakeReply::json(200, {{"Names", {"/a"}}}), "Failed to list containers: error reading the Docker engine's JSON"},
        {FakeReply::json(200, nlohmann::json::parse(R"([{"Labels":{"zqv.app.appUrl":1}}])")),
         "Failed to list containers: error reading the Docker engine's JSON"},
    };
    for (const auto& [reply, text] : cases) {
        engine.reply("GET", LIST, reply);
        auto json = apps();
        ASSERT_FALSE(json.ok());
        EXPECT_THAT(json.error().text, testing::StartsWith(text));
    }
    ::setenv("DOCKER_HOST", ("unix://" + (dir / "no-engine.sock").string()).c_str(), 1);
    auto unreachable = apps();
    ASSERT_FALSE(unreachable.ok());
    EXPECT_THAT(unreachable.error().text, testing::StartsWith("Failed to list containers: cannot connect to the Docker engine"));
}

TEST_F(AppsListTest, MalformedConfigurationEndsTheProcess) {
    list("[]");
    dir.write("config/default.yml", "agent_id: [unclosed\n");
    // Runs in a death-test child. A configuration that does not parse ends the process with code
    // 1, and stderr must contain the expected error code.
    EXPECT_EXIT(apps(), testing::ExitedWithCode(1), "ZQV-E10007");
}

// A configuration file that cannot be read for a cause other than its absence (here a link
// that points at itself) fails this list alone; the process lives on.
TEST_F(AppsListTest, UnreadableConfigurationFailsTheListOnly) {
    list("[]");
    std::filesystem::remove(dir / "config/default.yml");
    // A relative link named default.yml that resolves to itself, so opening it fails with ELOOP.
    std::filesystem::create_symlink("default.yml", dir / "config/default.yml");
    auto json = apps();
    ASSERT_FALSE(json.ok());
    // busy is false, which tells this failure apart from the connection-budget refusal.
    EXPECT_FALSE(json.error().busy);
    EXPECT_THAT(json.error().text, testing::MatchesRegex("Could not read the configuration file .*default.yml: "
                                                          "Too many levels of symbolic links"));
}

// Every engine connection apps lists may hold is taken by lists the engine has not answered
// yet: one more is turned away without asking the engine, and a place that comes free is used.
TEST_F(AppsListTest, ListsBeyondTheEngineConnectionBudgetAreTurnedAwayAtOnce) {
    // The engine records each request but holds the answer back until release_held.
    engine.reply("GET", LIST, FakeReply::json(200, nlohmann::json::array()).held_back());
    start_server();
    // Reports only whether the list succeeded, so the futures carry a bool.
    const auto listed = [](std::filesystem::path file) -> net::awaitable<bool> {
        co_return (co_await web_server::get_visible_apps_json(std::move(file))).ok();
    };
    std::vector<std::future<bool>> waiting;
    for (std::size_t i = 0; i < web_server::MAX_APPS_ENGINE_SOCKETS; ++i) {
        // Spawned on the fixture's io, so the lists proceed while this thread polls the engine.
        waiting.push_back(net::co_spawn(io, listed(dir / "config/default.yml"), net::use_future));
    }
    // Polls for up to 500 rounds of 10ms, about 5s, until every held list has reached the engine.
    for (int i = 0; i < 500 && engine.requests_to("GET", LIST).size() < web_server::MAX_APPS_ENGINE_SOCKETS; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(engine.requests_to("GET", LIST).size(), web_server::MAX_APPS_ENGINE_SOCKETS);
    // With every place taken, the next list fails at once as busy. The engine sees no extra
    // request, as the unchanged count below shows.
    auto turned_away = apps();
    ASSERT_FALSE(turned_away.ok());
    EXPECT_TRUE(turned_away.error().busy);
    // The web server reports the busy case as 503.
    EXPECT_EQ(get(Protocol::Http1, "/apps").status, 503);
    EXPECT_EQ(engine.requests_to("GET", LIST).size(), web_server::MAX_APPS_ENGINE_SOCKETS);
    // Freeing the held answers lets every waiting list finish successfully and return its place.
    engine.release_held();
    for (auto& waited : waiting) EXPECT_TRUE(waited.get());
    // A reply that is not held, so the final list is answered at once.
    engine.reply("GET", LIST, FakeReply::json(200, nlohmann::json::array()));
    EXPECT_TRUE(apps().ok());
}

}  // namespace
}  // namespace tolvik::test
