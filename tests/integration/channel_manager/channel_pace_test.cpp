// One channel's slow moments are its own: while the keep-alive pauses after a missed ping on
// one channel, the others' frames are still read at once and their lines still go out, and
// the table may change meanwhile.

#include "channel_fixture.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_sends.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvik::test {
namespace {

namespace net = boost::asio;
namespace program_logs = parts::cc::program_logs;
using channel_manager::manager::ChannelManager;
using channel_manager::sockets::Socket;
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

std::size_t count_of(const log::Capture& capture, const std::string& record) {
    auto records = capture.records();
    return static_cast<std::size_t>(std::count(records.begin(), records.end(), record));
}

// The keep-alive decides on a channel from the entries as a pass began; a refresh that put a
// fresh connection under the name since then keeps it.
TEST(ChannelPace, AChannelOpenedAfreshDuringAPassIsNotRemovedWithTheOldConnection) {
    ChannelFixture f;
    f.settings.unanswered_ping_pause = 1500ms;
    const std::string old_one = "program-log-channel-old";
    const std::string pausing = "program-log-channel-pausing";
    f.cloud.channel_answers_pings(old_one, false);
    f.cloud.channel_answers_pings(pausing, false);
    auto table = runtime::make_shared_cell(std::unordered_map<std::string, runtime::Shared<Socket>>{});
    auto enter = [&](const std::string& name, const std::string& program) {
        return f.runtime->run([&]() -> net::awaitable<runtime::Shared<Socket>> {
            auto stream = co_await ChannelManager::get_web_socket(f.cloud.channel_url(name));
            EXPECT_TRUE(stream);
            if (!stream) co_return nullptr;
            auto socket = runtime::make_shared_cell(Socket{std::move(stream).value(), program, 0});
            (*co_await table->lock())[name] = socket;
            co_return socket;
        }());
    };
    ASSERT_TRUE(enter(old_one, "old"));
    ChannelManager::handle_keep_alives(f.runtime->executor(), table, f.settings);
    auto first = f.cloud.wait_for_channel(old_one, WAIT);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->wait_for_frames(FrameKind::Ping, 1, WAIT).size(), 1u);
    // One pass behind the old channel, and met first in the table: its second pause comes in
    // the pass that gives up on the old channel.
    ASSERT_TRUE(enter(pausing, "pausing"));
    const std::string paused = "DEBUG: Instructed to re-position the logs for program_id pausing";
    const std::string removal = "DEBUG: Channel 'program-log-channel-old' failed to respond after 3 pings. Removing it.";
    ASSERT_TRUE(eventually([&] { return count_of(f.capture, paused) == 2; }, 10s));
    auto fresh = enter(old_one, "old");
    ASSERT_TRUE(fresh);
    ASSERT_FALSE(f.capture.contains(removal)) << "the pass met the old channel before the pausing one";

    ASSERT_TRUE(f.capture.wait_for(removal, WAIT));
    auto kept = f.runtime->run([&]() -> net::awaitable<runtime::Shared<Socket>> {
        auto held = co_await table->lock();
        auto found = held->find(old_one);
        co_return found == held->end() ? nullptr : found->second;
    }());
    EXPECT_TRUE(kept == fresh) << "the fresh connection went with the old one";
    // The channels go before the runtime they live on.
    f.runtime->run([&]() -> net::awaitable<void> { (co_await table->lock())->clear(); }());
}

}  // namespace
}  // namespace tolvik::test
