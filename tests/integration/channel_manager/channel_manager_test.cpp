// Filling and refreshing the managed-channel table from the fake cloud's grants.

#include "channel_fixture.hpp"
#include "parts/cc/start_channel_manager.hpp"

#include <gtest/gtest.h>

namespace tolvik::test {
namespace {

namespace net = boost::asio;
using channel_manager::manager::ChannelManager;
using Kind = channel_manager::manager::ChannelProviderErr::Kind;

// Copies the table's keys while holding its lock, then sorts them so comparisons do not depend on
// table order.
std::vector<std::string> names_in(ChannelFixture& f, const ChannelManager& manager) {
    return f.runtime->run([&]() -> net::awaitable<std::vector<std::string>> {
        auto table = co_await manager.managed_channels()->lock();
        std::vector<std::string> names;
        for (const auto& entry : *table) names.push_back(entry.first);
        std::sort(names.begin(), names.end());
        co_return names;
    }());
}

// B has type "metrics", so initialise stops there, after A has been opened and before C is tried.
TEST(ChannelManager, InitialiseStopsAtTheFirstBadGrantStartsNoTaskAndLetsGoOfWhatItOpened) {
    ChannelFixture f;
    f.grants({grant("A", f.cloud.channel_url("A"), "pa"), grant("B", f.cloud.channel_url("B"), "pb", "metrics"),
              grant("C", f.cloud.channel_url("C"), "pc")});
    auto manager = f.manager();
    auto result = f.runtime->run(manager.initialize(f.program_logs_current));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::UnknownWebSocketTypeReturned);
    EXPECT_EQ(result.error().text, "metrics");
    // The shared program-logs flag starts true and a failed initialise leaves it false.
    EXPECT_FALSE(f.flag());

    // A was opened, but no task would ever read it: it is not left open and unread.
    auto a = f.cloud.wait_for_channel("A", WAIT);
    ASSERT_TRUE(a);
    // A is not in the table even though its connection was opened.
    EXPECT_TRUE(names_in(f, manager).empty());
    // Polls until A disconnects or WAIT runs out, so the next check is not racing the close.
    for (auto deadline = std::chrono::steady_clock::now() + WAIT;
         a->connected() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(a->connected());
    // Well past every task's period: nobody pings A, nobody asks for grants again, C stays shut.
    EXPECT_FALSE(f.cloud.wait_for_channel("C", 1s));
    EXPECT_TRUE(a->frames().empty());
    EXPECT_EQ(f.cloud.requests("GET", GRANTS_PATH).size(), 1u);
    // No keep-alive round ever ran.
    EXPECT_FALSE(f.capture.contains("DEBUG: Pinging program channels."));
}

// An empty grant list is a success, and the background tasks start.
TEST(ChannelManager, InitialiseWithNoGrantsAtAllStartsTheTasks) {
    ChannelFixture f;
    f.grants({});
    auto manager = f.manager();
    EXPECT_TRUE(f.runtime->run(manager.initialize(f.program_logs_current)));
    EXPECT_TRUE(f.flag());
    // The update task refreshes at once, and the keep-alive goes round an empty table.
    EXPECT_TRUE(f.cloud.wait_for_request("GET", GRANTS_PATH, WAIT, 3));
    // The keep-alive logs a table header with no rows when the table is empty.
    EXPECT_TRUE(f.capture.wait_for("DEBUG: \n+---------+-----------------+\n| Channel | Pings in flight |\n"
                                   "+---------+-----------------+",
                                   WAIT));
}

// Both grants are connected, but the table keeps one entry under the name, and the first
// connection is closed.
TEST(ChannelManager, OfTwoGrantsWithOneNameTheLaterConnectionStays) {
    ChannelFixture f;
    f.grants({grant("same", f.cloud.channel_url("first"), "p1"), grant("same", f.cloud.channel_url("second"), "p2")});
    auto manager = f.manager();
    EXPECT_TRUE(f.runtime->run(manager.initialize(f.program_logs_current)));
    auto first = f.cloud.wait_for_channel("first", WAIT);
    auto second = f.cloud.wait_for_channel("second", WAIT);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(eventually([&] { return !first->connected(); }));
    EXPECT_TRUE(second->connected());
    EXPECT_EQ(names_in(f, manager), std::vector<std::string>{"same"});
}

// The table is filled by hand with known pointing at known-old, then refreshed against changing
// grants.
TEST(ChannelManager, RefreshAddsOnlyNewNamesAndABadOneFailsEveryTime) {
    ChannelFixture f;
    f.grants({grant("known", f.cloud.channel_url("known-old"), "p1")});
    auto manager = f.manager();
    ASSERT_TRUE(f.runtime->run(manager.add_managed_channel(
        {f.cloud.channel_url("known-old"), "known", {"program-log-channel", "p1"}}, f.program_logs_current)));
    f.set_flag(true);

    // A refresh that adds nothing leaves the flag alone.
    EXPECT_TRUE(f.runtime->run(manager.update_managed_channels(f.program_logs_current)));
    EXPECT_TRUE(f.flag());

    // known now has a new URL, wrong-scheme uses plain http, and never comes after it.
    f.grants({grant("known", f.cloud.channel_url("known-new"), "p1"), grant("fresh", f.cloud.channel_url("fresh"), "p2"),
              grant("wrong-scheme", "http://127.0.0.1:" + std::to_string(f.cloud.plain_port()) + "/channels/x", "p3"),
              grant("never", f.cloud.channel_url("never"), "p4")});
    // Each refresh stops at wrong-scheme with a connection error. The second fails the same way
    // because the name was never added.
    for (int i = 0; i < 2; ++i) {
        auto result = f.runtime->run(manager.update_managed_channels(f.program_logs_current));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::WebSocketConnErr);
    }
    EXPECT_FALSE(f.flag());
    // fresh was added on the first refresh, and wrong-scheme never entered the table.
    EXPECT_EQ(names_in(f, manager), (std::vector<std::string>{"fresh", "known"}));
    // An existing name is not reconnected to its new URL, and grants after the failing one are
    // never opened.
    EXPECT_FALSE(f.cloud.wait_for_channel("known-new", 200ms));
    EXPECT_FALSE(f.cloud.wait_for_channel("never", 200ms));
    EXPECT_TRUE(f.cloud.wait_for_channel("known-old", WAIT)->connected());

    auto count = [&](std::string_view record) {
        auto records = f.capture.records();
        return std::count(records.begin(), records.end(), record);
    };
    EXPECT_EQ(count("INFO: New channel with name fresh discovered. Adding to managed list."), 1);
    // fresh is announced only once because the second refresh skips it by name. wrong-scheme is
    // announced on both.
    EXPECT_EQ(count("INFO: New channel with name wrong-scheme discovered. Adding to managed list."), 2);
    EXPECT_EQ(count("INFO: New channel with name known discovered. Adding to managed list."), 0);
}

// With no reply configured for the grants path, the fetch gives nothing.
TEST(ChannelManager, NoGrantsFailsBothInitialiseAndRefresh) {
    ChannelFixture f;
    auto manager = f.manager();
    // Both calls run while the initializer list is built, before the loop checks either result.
    for (auto result : {f.runtime->run(manager.initialize(f.program_logs_current)),
                        f.runtime->run(manager.update_managed_channels(f.program_logs_current))}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug(), R"(NoGrants("No channel grants found."))");
    }
    // Neither failure left an entry behind.
    EXPECT_EQ(f.table_size(manager), 0u);
}

// start_channel_manager returns a handle both on success and on failure, and the outcome only
// shows in the log.
TEST(StartChannelManager, LogsTheOutcomeAndHandsTheManagerOnEitherWay) {
    struct Case {
        std::optional<std::vector<nlohmann::json>> grants;
        std::string record;
    };
    std::vector<Case> cases{
        {std::vector<nlohmann::json>{}, "INFO: Channel manager initialized successfully."},
        {std::nullopt, R"(ERROR: Failed to initialize channel manager: NoGrants("No channel grants found."))"},
    };
    for (const auto& c : cases) {
        ChannelFixture f;
        // nullopt leaves the grants path unconfigured, which gives the NoGrants error.
        if (c.grants) f.grants(*c.grants);
        auto handle = f.runtime->run(parts::cc::start_channel_manager(parts::config::AgentConfig(f.config_file),
                                                                      f.cloud.api_base_url(), f.settings,
                                                                      f.program_logs_current));
        EXPECT_TRUE(handle);
        EXPECT_TRUE(f.capture.contains(c.record)) << c.record;
    }
}

}  // namespace
}  // namespace tolvik::test
