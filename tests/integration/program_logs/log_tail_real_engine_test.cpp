// The log tail against a real engine running the busybox program image, with the real
// channel manager sending to the fake cloud's channel.

#include "integration/program_logs/log_tail_fixture.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/watch.hpp"

#include <gmock/gmock.h>

#include <map>

namespace tolvik::test {
namespace {

namespace net = boost::asio;
using parts::cc::program_logs::program_tail_task;
using Clock = std::chrono::steady_clock;

std::int64_t nanoseconds_of(std::string_view line_time) {
    auto time = rfc3339::parse(line_time);
    EXPECT_TRUE(time.ok()) << line_time;
    return time ? time->time_since_epoch().count() : 0;
}

std::int64_t microseconds_of(std::string_view line_time) {
    auto instant = rfc3339::parse_instant(line_time);
    EXPECT_TRUE(instant.ok()) << line_time;
    return instant ? instant->microseconds_since_epoch() : 0;
}

std::string time_of(const std::string& line) { return line.substr(0, line.find(' ')); }
std::string text_of(const std::string& line) { return line.substr(line.find(' ') + 1); }

class Tail : public LogTailTest {
protected:
    void start_tail() {
        stop = runtime::Watch<bool>::create(false);
        started_at = Clock::now();
        tail = tasks->start(program_tail_task(program_id, channel_manager, stop->subscribe(), settings));
    }

    // Gives the stop signal and waits for the tail to end.
    bool stop_tail() {
        stop->set(true);
        return tail.wait_for(5s) == std::future_status::ready;
    }

    void TearDown() override {
        if (tail.valid() && !stop->get()) stop_tail();
        LogTailTest::TearDown();
    }

    std::vector<std::string> batch_lines() const {
        std::vector<std::string> found;
        for (auto& record : capture.records()) {
            if (record.ends_with(" logs for batching.")) found.push_back(record);
        }
        return found;
    }

    std::shared_ptr<runtime::Watch<bool>> stop;
    std::future<void> tail;
    Clock::time_point started_at;
};

TEST_F(Tail, WithoutAPositionForwardsTheWholeLogAtOnceInOrder) {
    run_container();
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    std::this_thread::sleep_for(700ms);  // lines printed before the tail starts come too
    settings.backtrack_wait = 5s;
    start_tail();

    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() >= 6; }));
    EXPECT_LT(Clock::now() - started_at, 3s) << "no backtracking pause without a position";
    ASSERT_TRUE(stop_tail());

    auto lines = forwarded(*channel);
    auto log = container_log();
    ASSERT_GE(log.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].body, text_of(log[i]) + "\n");
        EXPECT_EQ(lines[i].created_at, nanoseconds_of(time_of(log[i])));
    }
    EXPECT_EQ(lines[0].body, "line 1\n");
    EXPECT_TRUE(records_starting("DEBUG: Backtracking").empty());

    // The stored position follows the batched lines, a minute behind.
    auto stored = positions()->get_timestamp(program_id);
    ASSERT_TRUE(stored);
    auto last_forwarded = microseconds_of(time_of(log[lines.size() - 1]));
    EXPECT_GE(std::stoll(*stored), last_forwarded - 60'000'000);
    EXPECT_FALSE(positions()->refresh_tailing);
}

TEST_F(Tail, FromAStoredPositionWaitsThenDropsWhatCameBeforeIt) {
    run_container();
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    std::this_thread::sleep_for(1500ms);
    auto log = container_log();
    ASSERT_GE(log.size(), 4u);
    // Just after line 3, at microsecond precision.
    auto position = microseconds_of(time_of(log[2])) + 1;
    store_position(std::to_string(position), false);
    settings.backtrack_wait = 1s;
    start_tail();

    ASSERT_TRUE(eventually([&] { return !forwarded(*channel).empty(); }));
    EXPECT_GE(Clock::now() - started_at, 1s);
    EXPECT_TRUE(capture.contains("DEBUG: Backtracking logs for program_id: " + program_id +
                                 " with the position timestamp: " + std::to_string(position / 1'000'000)));
    auto lines = forwarded(*channel);
    EXPECT_EQ(lines[0].body, "line 4\n");
}

TEST_F(Tail, HandsOnAFloodAsFullBatchesAndTheRestByTheTimer) {
    run_container("i=1; while [ $i -le 250 ]; do echo line $i; i=$((i + 1)); done; sleep 1000");
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    // Longer than a loaded machine may take to read the backlog, so only the count and the
    // timer's last batch decide the batches.
    settings.flush_period = 4s;
    start_tail();

    ASSERT_TRUE(eventually([&] { return batch_lines().size() == 3; }));
    EXPECT_EQ(batch_lines(), (std::vector<std::string>{"DEBUG: Sent 100 logs for batching.",
                                                       "DEBUG: Sent 100 logs for batching.",
                                                       "DEBUG: Sent 50 logs for batching."}));
    auto lines = forwarded(*channel);
    ASSERT_EQ(lines.size(), 250u);
    EXPECT_EQ(lines[249].body, "line 250\n");
}

// The engine ends the stream when the program exits; its restart policy starts the
// program again, and the tail follows the new run from the stored position.
TEST_F(Tail, AContainerRestartedByTheEngineIsFollowedAgain) {
    // The container's files outlive its runs, so each run counts itself.
    run_container("n=$(cat /tmp/runs 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/runs; echo run $n; sleep 3",
                  false, true);
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    settings.flush_period = 600ms;
    start_tail();

    // The first run's line goes at the timer, not at once.
    ASSERT_TRUE(eventually([&] { return !records_starting("DEBUG: Sent for batching: ").empty(); }));
    auto batched_at = Clock::now();
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 1; }));
    EXPECT_GE(Clock::now() - batched_at, 300ms);

    // Every run prints one line; each new run's line reaches the channel soon after the
    // run printed it (lines inside the resend overlap may come twice).
    std::map<std::string, Clock::time_point> arrived;
    std::map<std::string, std::int64_t> printed_ns;
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& line : forwarded(*channel)) {
                if (arrived.emplace(line.body, Clock::now()).second) printed_ns[line.body] = line.created_at.get<std::int64_t>();
            }
            return arrived.size() >= 3;
        },
        40s))
        << "runs forwarded: " << arrived.size();
    auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    auto steady_now = Clock::now();
    for (auto& [body, at] : arrived) {
        auto arrived_ns = wall_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now - at).count();
        EXPECT_LT(arrived_ns - printed_ns[body], std::chrono::nanoseconds(6s).count()) << body;
    }
    EXPECT_EQ(tail.wait_for(0s), std::future_status::timeout) << "the tail goes on until it is stopped";
}

// A program that the engine restarts every few seconds: each run's lines reach the channel
// once, in order, however many runs the tail follows.
TEST_F(Tail, EachLineOfAContainerThatKeepsRestartingArrivesOnce) {
    run_container("n=$(cat /tmp/runs 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/runs; "
                  "i=1; while [ $i -le 5 ]; do echo run $n line $i; i=$((i + 1)); sleep 0.5; done",
                  false, true);
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    start_tail();

    std::this_thread::sleep_for(60s);
    container_action("stop");
    // The whole log, once the tail has caught up with the last line.
    auto log = container_log();
    ASSERT_GE(log.size(), 15u) << "at least three runs";
    eventually([&] { return forwarded(*channel).size() >= log.size(); }, 30s);
    std::this_thread::sleep_for(3 * settings.flush_period);

    std::vector<std::string> expected, bodies;
    for (const auto& line : log) expected.push_back(text_of(line) + "\n");
    for (const auto& line : forwarded(*channel)) bodies.push_back(line.body);
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(tail.wait_for(0s), std::future_status::timeout) << "the tail goes on until it is stopped";
}

TEST_F(Tail, WhileRefreshTailingIsSetThePositionStaysPut) {
    run_container();
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    // A minute ago: every line the container prints is after it.
    auto frozen = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch() - 1min)
                                     .count());
    store_position(frozen, true);
    settings.backtrack_wait = 100ms;
    start_tail();

    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() >= 3; }));
    EXPECT_EQ(positions()->get_timestamp(program_id), frozen);
    EXPECT_TRUE(positions()->refresh_tailing);

    // The channel answers again: the next forwarded line stores its time less a minute.
    store_position(frozen, false);
    ASSERT_TRUE(eventually([&] { return positions()->get_timestamp(program_id) != frozen; }));
    auto stored = std::stoll(*positions()->get_timestamp(program_id));
    std::vector<std::int64_t> candidates;
    for (auto& line : container_log()) candidates.push_back(microseconds_of(time_of(line)) - 60'000'000);
    EXPECT_THAT(candidates, ::testing::Contains(stored));
}

TEST_F(Tail, StopSignalDropsThePendingBatch) {
    run_container();
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    settings.flush_period = 30s;
    start_tail();

    ASSERT_TRUE(eventually([&] { return !records_starting("DEBUG: Sent for batching: ").empty(); }));
    ASSERT_TRUE(stop_tail());
    EXPECT_TRUE(capture.contains("DEBUG: Cancellation signal received for program logs."));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(forwarded(*channel).empty());
}

TEST_F(Tail, StopSignalAbandonsASendAndReleasesItsLocks) {
    channel_settings.batch_pause = 30s;
    channel_manager = runtime::make_shared_cell(
        channel_manager::manager::ChannelManager(std::make_shared<NoGrants>(), channel_settings));
    run_container("i=1; while [ $i -le 250 ]; do echo line $i; i=$((i + 1)); done; sleep 1000");
    auto channel = open_channel();
    ASSERT_TRUE(channel);
    // Longer than a loaded machine may take to read the backlog, so only the count and the
    // timer's last batch decide the batches.
    settings.flush_period = 4s;
    start_tail();

    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 100; }));
    ASSERT_TRUE(stop_tail());
    EXPECT_TRUE(capture.contains("DEBUG: Cancellation signal received for program logs."));
    auto free = tasks->start([](auto manager) -> net::awaitable<void> { (void)co_await manager->lock(); }(channel_manager));
    EXPECT_EQ(free.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(forwarded(*channel).size(), 100u);
}

}  // namespace
}  // namespace tolvik::test
