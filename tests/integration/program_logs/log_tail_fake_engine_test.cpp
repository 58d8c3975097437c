// What a real engine cannot be made to show: the exact requests of a tail, every kind of
// frame and line, a stream that breaks, and containers that are missing or not running.

#include "integration/program_logs/log_tail_fixture.hpp"
#include "runtime/watch.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tolvik::test {
namespace {

using parts::cc::program_logs::program_tail_task;
using parts::cc::program_logs::tail_logs;

constexpr std::string_view PROGRAM = "fake-prog";
// 2023-11-14T22:13:20.123456Z
constexpr std::string_view POSITION = "1700000000123456";
const std::vector<std::string> FIRST_RUN = {"2030-01-01T00:00:01.5Z one\n", "2030-01-01T00:00:02.25Z two\n",
                                            "2030-01-01T00:00:02.25Z three, at the same time\n"};

class FakeEngineTail : public FakeEngineTailTest {
protected:
    void SetUp() override {
        FakeEngineTailTest::SetUp();
        program_id = std::string(PROGRAM);
        settings.docker_host = "unix://" + engine.socket_path();
        settings.backtrack_wait = 100ms;
        settings.flush_period = 200ms;
    }

    void inspect_reply(nlohmann::json state, bool tty = false) {
        engine.reply("GET", "/v1.43/containers/fake-prog/json",
                     FakeReply::json(200, {{"State", std::move(state)}, {"Config", {{"Tty", tty}}}}));
    }

    std::shared_ptr<FakeStream> log_stream() {
        return engine.stream("GET", "/v1.43/containers/fake-prog/logs", 200,
                             {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
    }

    void start_tail() {
        stop = runtime::Watch<bool>::create(false);
        tail = tasks->start(program_tail_task(program_id, channel_manager, stop->subscribe(), settings));
    }

    // A running container with its channel granted, its tail started and the log stream open;
    // the channel is empty when anything of that failed.
    struct Tailing {
        std::shared_ptr<FakeStream> stream;
        std::shared_ptr<FakeWsPeer> channel;
    };
    Tailing tail_running_container() {
        inspect_reply({{"Running", true}});
        Tailing tailing{log_stream(), open_channel()};
        if (!tailing.channel) return tailing;
        start_tail();
        if (!tailing.stream->wait_until_open(5s)) tailing.channel.reset();
        return tailing;
    }

    void TearDown() override {
        if (stop) stop->set(true);
        if (tail.valid()) { EXPECT_EQ(tail.wait_for(20s), std::future_status::ready); }
        FakeEngineTailTest::TearDown();
    }

    std::vector<std::string> logs_targets() {
        std::vector<std::string> targets;
        for (auto& request : engine.requests_to("GET", "/v1.43/containers/fake-prog/logs")) {
            targets.push_back(request.target);
        }
        return targets;
    }

    // Three lines, the last two at one time, that reach the channel.
    void deliver_first_run(FakeStream& stream, const FakeWsPeer& channel) {
        for (const auto& line : FIRST_RUN) stream.send(multiplexed_frame(1, line));
        ASSERT_TRUE(eventually([&] { return forwarded(channel).size() == 3; }, 5s));
    }

    // The log from a minute before the last delivered line, as the engine sends it to a
    // tail that follows again, and two lines more: only those two go out.
    void send_again_and_expect_only_the_rest(FakeStream& stream, const FakeWsPeer& channel) {
        for (const auto& line : FIRST_RUN) stream.send(multiplexed_frame(1, line));
        stream.send(multiplexed_frame(1, "2030-01-01T00:00:02.25Z four, also at that time\n"));
        stream.send(multiplexed_frame(2, "2030-01-01T00:00:03Z five\n"));
        ASSERT_TRUE(eventually([&] { return forwarded(channel).size() >= 5; }, 5s));
        std::this_thread::sleep_for(3 * settings.flush_period);

        std::vector<std::string> bodies;
        for (const auto& line : forwarded(channel)) bodies.push_back(line.body);
        EXPECT_THAT(bodies, ::testing::ElementsAre("one\n", "two\n", "three, at the same time\n",
                                                   "four, also at that time\n", "five\n"));
        ASSERT_EQ(logs_targets().size(), 2u);
        EXPECT_THAT(logs_targets()[1], ::testing::HasSubstr("&since=1893455942&"));
    }

    FakeEngine engine;
    std::shared_ptr<runtime::Watch<bool>> stop;
    std::future<void> tail;
};

TEST_F(FakeEngineTail, AskFromAMinuteBeforeThePositionAndForwardOnlyLaterOutputLines) {
    store_position(std::string(POSITION), false);
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);

    auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1.43/containers/fake-prog/json");
    EXPECT_EQ(requests[1].target,
              "/v1.43/containers/fake-prog/logs?follow=true&stdout=true&stderr=true&since=1699999940&until=0"
              "&timestamps=true&tail=");
    EXPECT_TRUE(capture.contains(
        "DEBUG: Backtracking logs for program_id: fake-prog with the position timestamp: 1700000000"));

    for (auto [kind, line] : std::vector<std::pair<int, std::string>>{
             {1, "2023-11-14T22:13:20.123456Z at the position\n"},
             {1, "2023-11-14T23:13:20.123456+01:00 the position with an offset\n"},
             {1, "2023-11-14T22:13:20.123457Z started\n"},
             {0, "2030-01-01T00:00:00Z typed in\n"},
             {2, "2030-01-01T00:00:01Z \"quoted\" error\n"},
             {1, "2030-01-01T00:00:02Z"},
             {1, "2030-01-01T00:00:03Z "},
             {1, "yesterday at noon\n"},
             {1, "2030-01-01T00:00:04Z bad \xff byte\n"},
         }) {
        stream->send(multiplexed_frame(static_cast<std::uint8_t>(kind), line));
    }
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 4; }, 5s));
    std::this_thread::sleep_for(300ms);
    auto lines = forwarded(*channel);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].body, "started\n");
    EXPECT_EQ(lines[0].created_at, 1700000000123457000);
    EXPECT_EQ(lines[1].body, "\"quoted\" error\n");
    EXPECT_EQ(lines[2].body, "");
    EXPECT_EQ(lines[3].body, "bad \xEF\xBF\xBD byte\n");
    // Time less a minute, of the last line batched.
    EXPECT_EQ(positions()->get_timestamp(program_id), "1893455944000000");
}

TEST_F(FakeEngineTail, ABrokenStreamIsReopenedFromWhatTheFileHoldsThen) {
    store_position(std::string(POSITION), false);
    inspect_reply({{"Running", true}});
    auto stream = log_stream();
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    settings.flush_period = 30s;
    start_tail();
    ASSERT_TRUE(stream->wait_until_open(5s));

    // Still in the batch when a header that names no stream breaks the stream.
    stream->send(multiplexed_frame(1, "2030-01-01T00:01:00Z pending\n") + std::string("\x09\0\0\0\0\0\0\x01x", 9));
    ASSERT_TRUE(eventually([&] { return logs_targets().size() == 2; }, 5s));

    EXPECT_TRUE(capture.contains("DEBUG: Sent for batching: 2030-01-01T00:01:00Z pending\\n"));
    EXPECT_FALSE(records_starting("DEBUG: Error fetching logs: ").empty());
    // The position never passed the line that did not go out.
    EXPECT_THAT(logs_targets()[1], ::testing::HasSubstr("&since=1699999940&"));
    EXPECT_EQ(records_starting("DEBUG: Backtracking logs").back(),
              "DEBUG: Backtracking logs for program_id: fake-prog with the position timestamp: 1700000000");
    EXPECT_EQ(engine.requests_to("GET", "/v1.43/containers/fake-prog/json").size(), 1u);
    // The batch of the broken stream is gone.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(forwarded(*channel).empty());
    EXPECT_EQ(positions()->get_timestamp(program_id), POSITION);
}

// The position is stored once per batch the channel got, for the batch's last line; once a
// batch did not go out it stays there, so that the tail started when the channel is back
// resends from it.
TEST_F(FakeEngineTail, ThePositionNeverPassesABatchThatDidNotGoOut) {
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);

    stream->send(multiplexed_frame(1, "2030-01-01T00:01:00Z one\n") + multiplexed_frame(1, "2030-01-01T00:01:01Z two\n"));
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 2; }, 5s));
    ASSERT_TRUE(eventually([&] { return positions()->get_timestamp(program_id) == "1893456001000000"; }, 5s));

    // The channel leaves the table, as the keep-alive removes a dead one.
    auto name = channel_manager::manager::program_channel_name(program_id);
    tasks->run([](auto manager, std::string name) -> boost::asio::awaitable<void> {
        auto held = co_await manager->lock();
        auto table = co_await held->managed_channels()->lock();
        table->erase(name);
    }(channel_manager, name));
    stream->send(multiplexed_frame(1, "2030-01-01T00:02:00Z lost while away\n"));
    ASSERT_TRUE(eventually([&] { return capture.contains("DEBUG: Sent for batching: 2030-01-01T00:02:00Z lost while away\\n"); }, 5s));
    // Handed on (and dropped) at the next timer, well within five periods.
    std::this_thread::sleep_for(5 * settings.flush_period);

    // Back again (adding it asks for the pipeline's restart): lines go out, and the
    // position stays before the lost line.
    ASSERT_TRUE(open_channel());
    auto again = cloud.wait_for_channel(name, 5s, 2);
    ASSERT_TRUE(again);
    stream->send(multiplexed_frame(1, "2030-01-01T00:03:00Z back\n"));
    ASSERT_TRUE(eventually([&] { return forwarded(*again).size() == 1; }, 5s));
    std::this_thread::sleep_for(2 * settings.flush_period);
    EXPECT_EQ(positions()->get_timestamp(program_id), "1893456001000000");
}

// After the engine restarted the container, its log is asked for again from a minute before
// the last line delivered; of the lines at that very time, those delivered before are told
// apart by their order, so only the later ones go out.
TEST_F(FakeEngineTail, AContainerFollowedAgainGetsOnlyTheLinesAfterTheLastOneDelivered) {
    settings.restart_watch_pause = 100ms;
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);
    deliver_first_run(*stream, *channel);

    // The container exits and runs again; the engine sends the log from that second on.
    auto next_run = log_stream();
    stream->end();
    ASSERT_TRUE(next_run->wait_until_open(10s));
    send_again_and_expect_only_the_rest(*next_run, *channel);
    // A new tail still starts a minute before the last line.
    EXPECT_EQ(positions()->get_timestamp(program_id), "1893455943000000");
}

// The pipeline is restarted for every deployment and every new channel. The next tail of
// the program goes on at once right after the last line delivered, not from the stored
// position a minute before it, as long as the connection that got that line is still the
// program's channel.
TEST_F(FakeEngineTail, ALaterTailGoesOnRightAfterTheLastLineDelivered) {
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);
    deliver_first_run(*stream, *channel);
    stop->set(true);
    ASSERT_EQ(tail.wait_for(5s), std::future_status::ready);

    settings.backtrack_wait = 20s;
    auto next = log_stream();
    auto restarted = std::chrono::steady_clock::now();
    start_tail();
    ASSERT_TRUE(next->wait_until_open(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s) << "the later tail paused";
    send_again_and_expect_only_the_rest(*next, *channel);
    EXPECT_TRUE(records_starting("DEBUG: Backtracking logs").empty());
}

// A stop that comes while a batch is being written lets the batch go out whole and counts
// it, so that the next tail neither sends part of it again nor leaves the rest out.
TEST_F(FakeEngineTail, AStopDuringASendSeesTheBatchThrough) {
    channel_settings.chunk_size = 10;
    channel_settings.chunk_pause = 150ms;
    channel_manager = runtime::make_shared_cell(
        channel_manager::manager::ChannelManager(std::make_shared<NoGrants>(), channel_settings));
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);
    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += multiplexed_frame(1, fmt::format("2030-01-01T00:00:00.{:03}Z line {}\n", i, i));
    stream->send(hundred);
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() >= 10; }, 5s));
    stop->set(true);
    ASSERT_EQ(tail.wait_for(10s), std::future_status::ready);

    auto next = log_stream();
    start_tail();
    ASSERT_TRUE(next->wait_until_open(5s));
    next->send(hundred + multiplexed_frame(1, "2030-01-01T00:00:01Z line 101\n"));
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() >= 101; }, 5s));
    std::this_thread::sleep_for(500ms);
    auto lines = forwarded(*channel);
    ASSERT_EQ(lines.size(), 101u);
    for (int i = 0; i < 101; ++i) EXPECT_EQ(lines[i].body, fmt::format("line {}\n", i + 1));
}

// When the channel's connection was replaced meanwhile, the frames written last on the old
// one may never have arrived: the next tail goes back a minute before the last delivered
// line, as from a stored position, and pauses as such a tail does.
TEST_F(FakeEngineTail, ALaterTailOnAReplacedConnectionGoesBackAMinute) {
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);
    stream->send(multiplexed_frame(1, "2030-01-01T00:02:00.5Z one\n"));
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 1; }, 5s));
    stop->set(true);
    ASSERT_EQ(tail.wait_for(5s), std::future_status::ready);

    // The same name granted again: a new connection takes the old one's place.
    ASSERT_TRUE(open_channel());
    auto again = cloud.wait_for_channel(channel_manager::manager::program_channel_name(program_id), 5s, 2);
    ASSERT_TRUE(again);
    // The stored position is not what the later tail goes by.
    store_position("0", false);
    auto next = log_stream();
    start_tail();
    ASSERT_TRUE(next->wait_until_open(5s));
    // 00:02:00.5 less a minute is 1893456060.5 s.
    EXPECT_EQ(records_starting("DEBUG: Backtracking logs").back(),
              "DEBUG: Backtracking logs for program_id: fake-prog with the position timestamp: 1893456060");
    EXPECT_THAT(logs_targets()[1], ::testing::HasSubstr("&since=1893456000&"));
    next->send(multiplexed_frame(1, "2030-01-01T00:01:00.5Z a minute before\n") +
               multiplexed_frame(1, "2030-01-01T00:02:00.5Z one\n"));
    ASSERT_TRUE(eventually([&] { return !forwarded(*again).empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(forwarded(*again).size(), 1u);
    EXPECT_EQ(forwarded(*again)[0].body, "one\n");
}

// Timer ticks that fall due while a read is under way: with no flush period at all every
// cycle's timer is due at once, and still every frame the engine sent is forwarded.
TEST_F(FakeEngineTail, EveryFrameReadIsForwardedWhateverTheTimerDoes) {
    channel_settings.batch_pause = 0ms;
    channel_settings.chunk_pause = 0ms;
    channel_manager = runtime::make_shared_cell(
        channel_manager::manager::ChannelManager(std::make_shared<NoGrants>(), channel_settings));
    settings.flush_period = 0ms;
    auto [stream, channel] = tail_running_container();
    ASSERT_TRUE(channel);

    // Each frame is a batch of its own whose position is stored (and flushed to disk).
    constexpr int LINES = 40;
    for (int i = 1; i <= LINES; ++i) {
        stream->send(multiplexed_frame(1, fmt::format("2030-01-01T00:00:00.{:09}Z line {}\n", i, i)));
    }
    // A flush to disk can take a second on a busy machine: the wait is generous.
    eventually([&] { return forwarded(*channel).size() >= LINES; }, 90s);
    auto lines = forwarded(*channel);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(LINES));
    for (int i = 0; i < LINES; ++i) EXPECT_EQ(lines[i].body, fmt::format("line {}\n", i + 1));
}

TEST_F(FakeEngineTail, AConsoleOfATerminalIsNeverForwarded) {
    inspect_reply({{"Running", true}}, true);
    auto stream = engine.stream("GET", "/v1.43/containers/fake-prog/logs", 200,
                                {{"Content-Type", "application/vnd.docker.raw-stream"}});
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    start_tail();
    ASSERT_TRUE(stream->wait_until_open(5s));
    stream->send("2030-01-01T00:00:01Z typed on the console\r\n");
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(forwarded(*channel).empty());
    EXPECT_TRUE(records_starting("DEBUG: Sent for batching").empty());
}

TEST_F(FakeEngineTail, EndsQuietlyWithoutARunningContainer) {
    struct Case {
        std::string name;
        std::optional<nlohmann::json> state;
    };
    for (const auto& [name, state] : std::vector<Case>{
             {"exited", nlohmann::json{{"Running", false}, {"Status", "exited"}}},
             {"running as a string", nlohmann::json{{"Running", "true"}}},
             {"no state", std::nullopt},
         }) {
        SCOPED_TRACE(name);
        FakeEngine fresh;
        auto inspected = state ? nlohmann::json{{"State", *state}} : nlohmann::json{{"Id", "x"}};
        fresh.reply("GET", "/v1.43/containers/fake-prog/json", FakeReply::json(200, inspected));
        settings.docker_host = "unix://" + fresh.socket_path();
        auto ended = tasks->start(tail_logs(program_id, channel_manager, settings));
        EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(fresh.requests_to("GET", "/v1.43/containers/fake-prog/logs").empty());
    }
    FakeEngine missing;
    settings.docker_host = "unix://" + missing.socket_path();
    EXPECT_EQ(tasks->start(tail_logs(program_id, channel_manager, settings)).wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tolvik::test
