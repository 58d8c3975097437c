// A tail that the pipeline's restart starts goes on right after the last line delivered,
// by the order in which the log holds its lines, not by their stamps: the engine stamps
// standard output and standard error apart, and a clock stepped back stamps new lines
// before old ones. Where the last delivered line is not in the log (the container was
// replaced), the new lines still go out, once.

#include "integration/program_logs/log_tail_fixture.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/watch.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tolvik::test {
namespace {

using parts::cc::program_logs::program_tail_task;
using Clock = std::chrono::system_clock;

// One line of the container's log: the stream it was written on, its stamp and its text.
struct LogLine {
    std::uint8_t stream;
    Clock::time_point stamp;
    std::string text;

    std::string frame() const {
        auto time = std::chrono::time_point_cast<std::chrono::nanoseconds>(stamp);
        return multiplexed_frame(stream, rfc3339::format(time, rfc3339::Digits::Nine) + " " + text + "\n");
    }
};

std::string frames_of(const std::vector<LogLine>& lines) {
    std::string frames;
    for (const auto& line : lines) frames += line.frame();
    return frames;
}

class LogOrderTail : public FakeEngineTailTest {
protected:
    void SetUp() override {
        FakeEngineTailTest::SetUp();
        settings.docker_host = "unix://" + engine.socket_path();
        settings.backtrack_wait = 100ms;
        settings.flush_period = 200ms;
        use_program("ordered-prog");
    }

    // A running container of that name, with a channel of its own.
    void use_program(std::string id) {
        program_id = std::move(id);
        engine.reply("GET", "/v1.43/containers/" + program_id + "/json",
                     FakeReply::json(200, {{"State", {{"Running", true}}}, {"Config", {{"Tty", false}}}}));
    }

    std::string logs_path() const { return "/v1.43/containers/" + program_id + "/logs"; }

    void TearDown() override {
        stop_tail();
        FakeEngineTailTest::TearDown();
    }

    std::shared_ptr<FakeStream> next_log_stream() {
        return engine.stream("GET", logs_path(), 200,
                             {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
    }

    void start_tail() {
        stop = runtime::Watch<bool>::create(false);
        tail = tasks->start(program_tail_task(program_id, channel_manager, stop->subscribe(), settings));
    }

    void stop_tail() {
        if (!stop) return;
        stop->set(true);
        EXPECT_EQ(tail.wait_for(20s), std::future_status::ready);
        stop.reset();
    }

    // A first tail delivers `lines` on the program's channel and is stopped.
    void first_tail_delivers(const std::vector<LogLine>& lines) {
        auto stream = next_log_stream();
        channel = open_channel();
        ASSERT_TRUE(channel);
        start_tail();
        ASSERT_TRUE(stream->wait_until_open(5s));
        stream->send(frames_of(lines));
        ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == lines.size(); }, 5s));
        stop_tail();
    }

    // The next tail, started on a stream of its own; nothing when the stream did not open.
    std::shared_ptr<FakeStream> next_tail() {
        auto stream = next_log_stream();
        start_tail();
        if (!stream->wait_until_open(5s)) return nullptr;
        return stream;
    }

    std::vector<std::string> bodies() {
        std::vector<std::string> found;
        for (const auto& line : forwarded(*channel)) found.push_back(line.body);
        return found;
    }

    // A first tail delivers `first_run`; then the pipeline restarts, and the next tail's
    // stream holds `first_run` again and `after_restart` behind it, as the engine sends the
    // log from a minute before the last delivered line. The texts the channel carried.
    std::vector<std::string> restart_between(const std::vector<LogLine>& first_run,
                                             const std::vector<LogLine>& after_restart) {
        return restart_after_batches({first_run}, after_restart);
    }

    // The same, with the first tail delivering its lines in these batches.
    std::vector<std::string> restart_after_batches(const std::vector<std::vector<LogLine>>& first_batches,
                                                   const std::vector<LogLine>& after_restart) {
        auto stream = next_log_stream();
        channel = open_channel();
        if (!channel) return {};
        start_tail();
        EXPECT_TRUE(stream->wait_until_open(5s));
        std::vector<LogLine> first_run;
        for (const auto& lines : first_batches) {
            stream->send(frames_of(lines));
            first_run.insert(first_run.end(), lines.begin(), lines.end());
            EXPECT_TRUE(eventually([&] { return forwarded(*channel).size() == first_run.size(); }, 5s));
        }
        stop_tail();

        auto next = next_log_stream();
        start_tail();
        EXPECT_TRUE(next->wait_until_open(5s));
        auto since = std::chrono::floor<std::chrono::seconds>(first_run.back().stamp) - 60s;
        auto targets = engine.requests_to("GET", logs_path());
        EXPECT_THAT(targets.back().target,
                    ::testing::HasSubstr(fmt::format("&since={}&", since.time_since_epoch().count())));
        next->send(frames_of(first_run) + frames_of(after_restart));
        auto expected = first_run.size() + after_restart.size();
        eventually([&] { return forwarded(*channel).size() >= expected; }, 5s);
        // Whatever would come twice has had its time to come.
        std::this_thread::sleep_for(3 * settings.flush_period);
        return bodies();
    }

    FakeEngine engine;
    std::shared_ptr<FakeWsPeer> channel;
    std::shared_ptr<runtime::Watch<bool>> stop;
    std::future<void> tail;
    // Whole seconds, some way back, so that every line of a test lies in the past.
    Clock::time_point base = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 20s;
};

// Standard error's copy of the log stamps its line a few microseconds before the line that
// standard output wrote just ahead of it; the restart falls between the two.
TEST_F(LogOrderTail, ALineStampedBeforeTheOneAheadOfItGoesOutAfterARestart) {
    auto bodies = restart_between({{1, base + 1s, "first"}, {1, base + 2s + 5us, "out"}},
                                  {{2, base + 2s + 2us, "err, stamped earlier"}, {1, base + 3s, "later"}});
    EXPECT_THAT(bodies, ::testing::ElementsAre("first\n", "out\n", "err, stamped earlier\n", "later\n"));
}

// A board with a coarse clock stamps two lines of standard output alike, and standard
// error's line, stamped a tick later, reaches the log between them. The first two went out
// in one batch, the third in the next; the restart comes after it.
TEST_F(LogOrderTail, LinesStampedAlikeInTwoBatchesGoOutOnceAfterARestart) {
    auto bodies = restart_after_batches({{{1, base + 1s, "out"}, {2, base + 1s + 10ms, "err, a tick later"}},
                                         {{1, base + 1s, "out again, at the first one's stamp"}}},
                                        {{1, base + 2s, "later"}});
    EXPECT_THAT(bodies, ::testing::ElementsAre("out\n", "err, a tick later\n", "out again, at the first one's stamp\n",
                                               "later\n"));
}

// A line sent again after a give-up is not a second line at its stamp. Standard output's
// "h" was stamped after standard error's "L" but sits ahead of it in the log. The next tail
// holds "h" while it looks for "L", the stream stalls right after it (a slow card), so it
// gives up and sends "h" again; it is stopped after that batch. The third tail's log has a
// new line "m" stamped like "h": it must go out.
TEST_F(LogOrderTail, ALineSentAgainAfterAGiveUpMakesNoLaterTailSkipOne) {
    LogLine a{1, base + 10s, "a"}, h{1, base + 12s, "h"}, L{2, base + 11s, "L"}, m{1, base + 12s, "m"},
        n{1, base + 13s, "n"};
    ASSERT_NO_FATAL_FAILURE(first_tail_delivers({a, h, L}));
    auto stalled = next_tail();
    ASSERT_TRUE(stalled);
    stalled->send(frames_of({a, h}));
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 4; }, 5s)) << "the held line did not go out";
    stop_tail();

    auto third = next_tail();
    ASSERT_TRUE(third);
    third->send(frames_of({a, h, L, m, n}));
    eventually([&] { return bodies().size() >= 7; }, 5s);
    std::this_thread::sleep_for(3 * settings.flush_period);
    EXPECT_THAT(bodies(), ::testing::ElementsAre("a\n", "h\n", "L\n", "h\n", "L\n", "m\n", "n\n"));
}

// The stream stalls while the next tail holds "W" and looks for "X"; it gives up, then "X"
// comes after all. "Y", written after "X" but stamped before it, is new and must go out.
TEST_F(LogOrderTail, ALineAfterTheLastDeliveredOneGoesOutWhateverItsStampAfterAGiveUp) {
    LogLine a{1, base + 10s, "a"}, W{1, base + 12s, "W"}, X{2, base + 11s, "X"}, Y{2, base + 10s + 500ms, "Y"},
        Z{1, base + 13s, "Z"};
    ASSERT_NO_FATAL_FAILURE(first_tail_delivers({a, W, X}));
    auto stalled = next_tail();
    ASSERT_TRUE(stalled);
    stalled->send(frames_of({a, W}));
    ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 4; }, 5s)) << "the held line did not go out";
    stalled->send(frames_of({X, Y, Z}));
    eventually([&] { return bodies().size() >= 6; }, 5s);
    std::this_thread::sleep_for(3 * settings.flush_period);
    EXPECT_THAT(bodies(), ::testing::ElementsAre("a\n", "W\n", "X\n", "W\n", "Y\n", "Z\n"));
}

// The board's clock was stepped back 30 s after the last delivered line: everything it
// stamps from then on lies before that line.
TEST_F(LogOrderTail, LinesAfterAClockSteppedBackGoOutAfterARestart) {
    auto stepped = base + 2s - 30s;
    auto bodies = restart_between({{1, base + 1s, "one"}, {1, base + 2s, "two"}},
                                  {{1, stepped + 100ms, "three, after the step"}, {2, stepped + 200ms, "four"}});
    EXPECT_THAT(bodies, ::testing::ElementsAre("one\n", "two\n", "three, after the step\n", "four\n"));
}

// The new container's log does not hold the last line delivered from the old one: its
// lines go out once the stream shows the line is not there, whether the program goes quiet
// after its first lines or goes on printing.
TEST_F(LogOrderTail, ANewContainerGetsEveryLineOnceWithoutTheLastDeliveredLineInItsLog) {
    for (bool prints_on : {false, true}) {
        SCOPED_TRACE(prints_on ? "printing on" : "quiet after its first lines");
        use_program(prints_on ? "printing-prog" : "quiet-prog");
        std::vector<LogLine> new_container = {{1, base + 8s, "started again"}, {2, base + 9s, "ready"}};
        if (prints_on) new_container.push_back({1, Clock::now() + 2s, "printed after the stream opened"});

        auto stream = next_log_stream();
        channel = open_channel();
        ASSERT_TRUE(channel);
        start_tail();
        ASSERT_TRUE(stream->wait_until_open(5s));
        stream->send(frames_of({{1, base + 1s, "old one"}, {1, base + 2s, "old two"}}));
        ASSERT_TRUE(eventually([&] { return forwarded(*channel).size() == 2; }, 5s));
        stop_tail();

        auto next = next_log_stream();
        start_tail();
        ASSERT_TRUE(next->wait_until_open(5s));
        next->send(frames_of(new_container));
        eventually([&] { return forwarded(*channel).size() >= 2 + new_container.size(); }, 5s);
        std::this_thread::sleep_for(3 * settings.flush_period);
        auto expected = std::vector<std::string>{"old one\n", "old two\n", "started again\n", "ready\n"};
        if (prints_on) expected.push_back("printed after the stream opened\n");
        EXPECT_EQ(bodies(), expected);
        stop_tail();
    }
}

}  // namespace
}  // namespace tolvik::test
