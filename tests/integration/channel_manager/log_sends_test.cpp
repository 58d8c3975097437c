// Log batches and deployment lines on live channels.

#include "channel_fixture.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "parts/cc/program_logs/position_writer.hpp"
#include "platform/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

namespace tolvik::test {
namespace {

namespace net = boost::asio;
namespace program_logs = parts::cc::program_logs;
using channel_manager::manager::ChannelManager;
using channel_manager::manager::LogFrame;
using Clock = std::chrono::steady_clock;

// Both line_time and resume_point_of count from this base, so a line index maps straight to
// seconds.
constexpr std::int64_t BASE_SECONDS = 1714564800;  // 2024-05-01T12:00:00Z

// Line i is i seconds after the base.
std::string line_time(int i) { return fmt::format("2024-05-01T12:{:02}:{:02}Z", i / 60, i % 60); }

// Line i has the text "line i" and is stamped i seconds after the base, so frame order and
// createdAt can be checked against the index.
std::vector<LogFrame> batch_of(int count) {
    std::vector<LogFrame> frames;
    for (int i = 0; i < count; ++i) frames.push_back(*program_logs::make_log_frame("line " + std::to_string(i), line_time(i)));
    return frames;
}

// Where a restarted tail would resume for the line i: a minute before it, in microseconds.
std::string resume_point_of(int i) { return std::to_string((BASE_SECONDS + i - 60) * 1'000'000); }

// Waits for the shared position writer first, so a position that a send stores asynchronously is
// visible. Returns nullopt if there is no file or it fails to load; otherwise returns the
// program's stored timestamp.
std::optional<std::string> stored_position(ChannelFixture& f, const std::string& program_id) {
    program_logs::position_writer().wait_until_written();
    if (!std::filesystem::exists(f.settings.log_positions_dir / (program_id + ".json"))) return std::nullopt;
    auto positions = program_logs::LogPositions::load(f.settings.log_positions_dir, program_id);
    if (!positions) return std::nullopt;
    return positions->get_timestamp(program_id);
}

// Opens channels straight into the table: no channel task runs, so only our frames go out.
struct Channels {
    // The manager in a shared cell, which is the form the send functions take.
    program_logs::ChannelManagerHandle handle;
};

// Each channel carries its program id as the second tag element. The manager is moved into the
// handle only after all adds, so every send sees every channel. A failed add is only an EXPECT.
Channels open_channels(ChannelFixture& f, const std::vector<std::pair<std::string, std::string>>& name_and_program) {
    ChannelManager manager = f.manager();
    for (const auto& [name, program] : name_and_program) {
        EXPECT_TRUE(f.runtime->run(manager.add_managed_channel(
            {f.cloud.channel_url(name, false), name, {"program-log-channel", program}}, f.program_logs_current)));
    }
    return {runtime::make_shared_cell(std::move(manager))};
}

// A text frame is JSON whose "payload" is standard base64; decoding it gives the inner
// body/createdAt JSON that the tests compare. value() throws if decoding fails, which fails the
// test.
std::string inner_of(const Frame& frame) {
    auto payload = nlohmann::json::parse(frame.data).at("payload").get<std::string>();
    return base64::decode_standard(payload).value();
}

TEST(LogSends, ABatchOf250GoesOutInChunksOf100_100And50ThenPauses) {
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    // on_frame runs on the cloud side's thread, hence the mutex around arrivals.
    ChannelFixture f({.on_frame = [&](const FakeWsPeer&, const Frame& frame) {
        std::lock_guard lock(mutex);
        if (frame.kind == FrameKind::Text) arrivals.push_back(Clock::now());
    }});
    f.settings.chunk_pause = 150ms;
    auto channels = open_channels(f, {{"program-log-channel-p1", "p1"}});
    auto batch = batch_of(250);

    auto started = Clock::now();
    f.runtime->run(program_logs::send_batch_logs("p1", batch, channels.handle));
    // 250 lines go out as chunks of 100, 100 and 50 with a chunk pause after each, three in all,
    // then the batch pause.
    EXPECT_GE(Clock::now() - started, 3 * f.settings.chunk_pause + f.settings.batch_pause);

    auto peer = f.cloud.wait_for_channel("program-log-channel-p1", WAIT);
    auto texts = peer->wait_for_frames(FrameKind::Text, 250, WAIT);
    ASSERT_EQ(texts.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(texts[i].data, batch[i].text);
    EXPECT_EQ(inner_of(texts[0]), R"({"body":"line 0","createdAt":1714564800000000000})");

    std::lock_guard lock(mutex);
    ASSERT_EQ(arrivals.size(), 250u);
    // The pauses show as the only long gaps between arrivals.
    std::vector<std::size_t> long_gaps;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        // A gap of at least half a chunk pause (75 ms here) counts as a pause, far above the
        // spacing of frames within one chunk.
        if (arrivals[i] - arrivals[i - 1] >= f.settings.chunk_pause / 2) long_gaps.push_back(i);
    }
    // Long gaps come before arrivals 100 and 200, after the first and second chunks; the pause
    // after the last chunk has no frame after it.
    EXPECT_EQ(long_gaps, (std::vector<std::size_t>{100, 200}));
    EXPECT_TRUE(f.capture.contains("DEBUG: Sent 250 logs for batching."));
    // A delivered batch stores no position.
    EXPECT_FALSE(stored_position(f, "p1"));
}

TEST(LogSends, ABatchWithoutItsChannelIsDroppedSilentlyAndAtOnce) {
    ChannelFixture f;
    auto channels = open_channels(f, {{"program-log-channel-other", "other"}});
    auto started = Clock::now();
    f.runtime->run(program_logs::send_batch_logs("p1", batch_of(3), channels.handle));
    // Under batch_pause: a program with no channel returns without the pause and logs nothing.
    EXPECT_LT(Clock::now() - started, f.settings.batch_pause);
    EXPECT_TRUE(f.capture.records().empty());
    EXPECT_FALSE(stored_position(f, "p1"));
}

TEST(LogSends, ABatchWhoseChannelCarriesAnotherProgramFailsAndLeavesThePositionAlone) {
    ChannelFixture f;
    auto channels = open_channels(f, {{"program-log-channel-p1", "q"}});
    auto started = Clock::now();
    f.runtime->run(program_logs::send_batch_logs("p1", batch_of(3), channels.handle));
    // At least batch_pause: this failed send still pauses. The only channel carries q, so p1 gets
    // NoChannelFound.
    EXPECT_GE(Clock::now() - started, f.settings.batch_pause);
    EXPECT_TRUE(f.capture.contains(R"(DEBUG: Failed to send batch logs for program_id: p1, Error: NoChannelFound("p1"))"));
    EXPECT_FALSE(stored_position(f, "p1")) << "the tail keeps the position of what was delivered";
    // The channel carrying q receives none of p1's frames.
    EXPECT_TRUE(f.cloud.wait_for_channel("program-log-channel-p1", WAIT)->frames().empty());
}

TEST(LogSends, AConnectionDroppedMidBatchFailsTheRestAndLeavesThePositionAlone) {
    ChannelFixture f;
    f.settings.chunk_pause = 300ms;
    auto channels = open_channels(f, {{"program-log-channel-p1", "p1"}});
    auto peer = f.cloud.wait_for_channel("program-log-channel-p1", WAIT);
    // The drop comes from another thread while send_batch_logs blocks this one. Once 100 frames
    // are in, it lands in the 300 ms pause after the first chunk.
    std::thread cloud_side([&] {
        // The first chunk is in; drop during the pause that follows it.
        peer->wait_for_frames(FrameKind::Text, 100, WAIT);
        peer->drop();
    });
    f.runtime->run(program_logs::send_batch_logs("p1", batch_of(300), channels.handle));
    cloud_side.join();

    auto records = f.capture.records();
    auto sent = std::find(records.begin(), records.end(), "DEBUG: Sent 300 logs for batching.");
    ASSERT_NE(sent, records.end());
    ASSERT_NE(sent + 1, records.end());
    // The failure record must come straight after the record of the sent batch.
    EXPECT_TRUE(sent[1].starts_with("DEBUG: Failed to send batch logs for program_id: p1, Error: CannotSendMsgErr(\""))
        << sent[1];
    auto received = peer->frames().size();
    // The first chunk arrived but not the whole batch; the exact count depends on when the drop
    // lands.
    EXPECT_GE(received, 100u);
    EXPECT_LT(received, 300u);
    EXPECT_FALSE(stored_position(f, "p1")) << "the tail keeps the position of what was delivered";
}

TEST(LogSends, OfTwoChannelsCarryingOneProgramOnlyOneGetsTheFrames) {
    ChannelFixture f;
    // Two channels are tagged p1. All frames go to one of them; the test does not fix which.
    auto channels = open_channels(f, {{"program-log-channel-p1", "p1"}, {"spare", "p1"}});
    f.runtime->run(program_logs::send_batch_logs("p1", batch_of(5), channels.handle));
    auto a = f.cloud.wait_for_channel("program-log-channel-p1", WAIT)->frames().size();
    auto b = f.cloud.wait_for_channel("spare", WAIT)->frames().size();
    EXPECT_EQ(a + b, 5u);
    EXPECT_TRUE(a == 0 || b == 0);
}

TEST(LogSends, ADeploymentLineGoesOutOnceAndThenPauses) {
    ChannelFixture f;
    auto channels = open_channels(f, {{"program-log-channel-p1", "p1"}});
    // The timestamp comes before the first blank and the body after it; only the body is sent.
    const std::string line = "2024-05-01T12:00:00.5Z ########### Deployment ID b1 Deployed #############";
    auto started = Clock::now();
    auto sent = f.runtime->run(program_logs::send_log("p1", line, channels.handle));
    EXPECT_TRUE(sent);
    EXPECT_GE(Clock::now() - started, f.settings.line_pause);
    auto frame = f.cloud.wait_for_channel("program-log-channel-p1", WAIT)
                     ->wait_for_frame([](const Frame& f) { return f.kind == FrameKind::Text; }, WAIT);
    ASSERT_TRUE(frame);
    EXPECT_EQ(inner_of(*frame),
              R"({"body":"########### Deployment ID b1 Deployed #############","createdAt":1714564800500000000})");
    EXPECT_TRUE(f.capture.contains("DEBUG: sent PROGRAM_LOG: ########### Deployment ID b1 Deployed ############# "
                                   "with the timestamp: 2024-05-01T12:00:00.5Z"));
    EXPECT_FALSE(stored_position(f, "p1"));

    // Lines that are not sent, yet are no failure.
    for (auto [program, text] : {std::pair{"ghost", line}, std::pair{"p1", std::string("no-blank-here")}}) {
        EXPECT_TRUE(f.runtime->run(program_logs::send_log(program, text, channels.handle)));
    }
    EXPECT_EQ(f.cloud.wait_for_channel("program-log-channel-p1", WAIT)->frames().size(), 1u);
}

TEST(LogSends, ADeploymentLineWithoutAMatchingSocketMovesTheResumePoint) {
    ChannelFixture f;
    auto channels = open_channels(f, {{"program-log-channel-p1", "q"}});
    const std::string line = "2024-05-01T12:01:30Z ########### Deployment ID b2 Deployed #############";
    // Spawned rather than run, so the test follows it through its log records.
    program_logs::spawn_deployment_log_line(f.runtime->executor(), "p1", line, channels.handle);
    EXPECT_TRUE(f.capture.wait_for(R"(DEBUG: Error while sending log: NoChannelFound("p1"))", WAIT));
    EXPECT_TRUE(f.capture.contains("DEBUG: Failed to send log: " + line +
                                   R"( to channel: p1, Error: NoChannelFound("p1"))"));
    // The line is at 12:01:30, 90 s past the base; the resume point is a minute earlier:
    // (1714564800 + 90 − 60) × 10^6 = 1714564830000000 µs.
    EXPECT_EQ(stored_position(f, "p1"), resume_point_of(90));
}

}  // namespace
}  // namespace tolvik::test
