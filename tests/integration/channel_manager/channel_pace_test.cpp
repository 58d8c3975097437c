// One channel's slow moments are its own: while the keep-alive pauses after a missed ping on
// one channel, the others' frames are still read at once and their lines still go out.

#include "channel_fixture.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_sends.hpp"

#include <gtest/gtest.h>

namespace tolvik::test {
namespace {

namespace program_logs = parts::cc::program_logs;
using Clock = std::chrono::steady_clock;

const std::string MUTE = "program-log-channel-mute";
const std::string LIVE = "program-log-channel-live";

TEST(ChannelPace, APauseAfterAMissedPingHoldsUpNeitherAnotherChannelsFramesNorItsLines) {
    ChannelFixture f;
    f.settings.unanswered_ping_pause = 3s;
    f.settings.batch_pause = 0ms;
    f.cloud.channel_answers_pings(MUTE, false);
    f.grants({grant(MUTE, f.cloud.channel_url(MUTE), "mute"), grant(LIVE, f.cloud.channel_url(LIVE), "live")});
    auto manager = f.manager();
    ASSERT_TRUE(f.runtime->run(manager.initialize(f.program_logs_current)));
    auto live = f.cloud.wait_for_channel(LIVE, WAIT);
    ASSERT_TRUE(live);

    // The keep-alive has just begun its pause after the mute channel's second ping.
    ASSERT_TRUE(f.capture.wait_for("DEBUG: Instructed to re-position the logs for program_id mute", WAIT));
    program_logs::LogPositions flagged;
    flagged.refresh_tailing = true;
    ASSERT_TRUE(flagged.save(f.settings.log_positions_dir, "live").ok());

    auto started = Clock::now();
    live->send_text("carry on");
    EXPECT_TRUE(eventually([&] { return f.refresh_tailing("live") == false; }, 10s));
    auto frame_read_after = Clock::now() - started;

    started = Clock::now();
    std::vector<channel_manager::manager::LogFrame> batch{*program_logs::make_log_frame("hello", "2030-01-01T00:00:00Z")};
    f.runtime->run(program_logs::send_batch_logs("live", batch, runtime::make_shared_cell(manager)));
    auto batch_sent_after = Clock::now() - started;

    // Both are a matter of milliseconds; the pause lasts seconds.
    EXPECT_LT(frame_read_after, 1s);
    EXPECT_LT(batch_sent_after, 1s);
    EXPECT_TRUE(live->wait_for_frames(FrameKind::Text, 1, WAIT).size() == 1);
}

}  // namespace
}  // namespace tolvik::test
