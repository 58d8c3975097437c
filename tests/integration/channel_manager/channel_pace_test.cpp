// One channel's slow moments are its own: while the keep-alive pauses after a missed ping on
// one channel, the others' frames are still read at once and their lines still go out, and
// the table may change meanwhile.

#include "channel_fixture.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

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

// One program's channel is held (a slow write, a read): its own batch waits for it, and
// meanwhile another program's batch goes out and a tail of a third finds its channel.
TEST(ChannelPace, ABatchWaitingForItsChannelHoldsUpNoOtherProgram) {
    ChannelFixture f;
    f.settings.batch_pause = 0ms;
    const std::vector<std::string> programs{"held", "free", "starting"};
    auto manager = f.manager();
    for (const auto& program : programs) {
        const auto name = "program-log-channel-" + program;
        ASSERT_TRUE(f.runtime->run(
            manager.add_managed_channel({f.cloud.channel_url(name), name, {"program-log-channel", program}},
                                        f.program_logs_current)));
    }
    auto handle = runtime::make_shared_cell(manager);
    auto held_socket = f.runtime->run(manager.named_channel("held"));
    ASSERT_TRUE(held_socket);
    std::vector<channel_manager::manager::LogFrame> batch{*program_logs::make_log_frame("x", "2030-01-01T00:00:00Z")};

    std::atomic<bool> held_sent{false};
    std::optional<runtime::FairMutex<Socket>::Guard> holding;
    f.runtime->run([&]() -> net::awaitable<void> { holding.emplace(co_await held_socket->lock()); }());
    // Named: the coroutine outlives the statement that starts it, and reads its captures.
    auto send_held = [&]() -> net::awaitable<void> {
        co_await program_logs::send_batch_logs("held", batch, handle);
        held_sent = true;
    };
    runtime::spawn(f.runtime->executor(), send_held());
    std::this_thread::sleep_for(100ms);

    auto free_sent = f.runtime->start(program_logs::send_batch_logs("free", batch, handle));
    auto found = f.runtime->start(program_logs::program_channel("starting", handle));
    bool in_time = free_sent.wait_for(1s) == std::future_status::ready && found.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "another program's send held them up";
    if (in_time) {
        EXPECT_FALSE(found.get().expired());
    }
    EXPECT_EQ(f.cloud.wait_for_channel("program-log-channel-free", WAIT)->wait_for_frames(FrameKind::Text, 1, WAIT).size(),
              1u);
    EXPECT_FALSE(held_sent);

    holding.reset();
    EXPECT_TRUE(eventually([&] { return held_sent.load(); }));
    free_sent.wait();
    if (found.valid()) found.wait();
}

std::size_t count_of(const log::Capture& capture, const std::string& record) {
    auto records = capture.records();
    return static_cast<std::size_t>(std::count(records.begin(), records.end(), record));
}

// A table that the test fills itself, one fresh connection at a time.
struct OwnTable {
    ChannelFixture& f;
    channel_manager::manager::ChannelTable table =
        runtime::make_shared_cell(std::unordered_map<std::string, runtime::Shared<Socket>>{});

    runtime::Shared<Socket> enter(const std::string& name, const std::string& program) {
        return f.runtime->run([&]() -> net::awaitable<runtime::Shared<Socket>> {
            auto stream = co_await ChannelManager::get_web_socket(f.cloud.channel_url(name));
            EXPECT_TRUE(stream);
            if (!stream) co_return nullptr;
            auto socket = runtime::make_shared_cell(Socket{std::move(stream).value(), program, 0});
            (*co_await table->lock())[name] = socket;
            co_return socket;
        }());
    }

    runtime::Shared<Socket> entry(const std::string& name) {
        return f.runtime->run([&]() -> net::awaitable<runtime::Shared<Socket>> {
            auto held = co_await table->lock();
            auto found = held->find(name);
            co_return found == held->end() ? nullptr : found->second;
        }());
    }

    // The channels go before the runtime they live on.
    ~OwnTable() {
        f.runtime->run([&]() -> net::awaitable<void> { (co_await table->lock())->clear(); }());
    }
};

// The keep-alive goes over the entries as a pass began; a refresh that put a fresh
// connection under the name since then keeps it, and the old one is neither removed nor
// pinged again: it is no longer anybody's channel.
TEST(ChannelPace, AChannelOpenedAfreshDuringAPassIsNotRemovedWithTheOldConnection) {
    ChannelFixture f;
    f.settings.unanswered_ping_pause = 1500ms;
    const std::string old_one = "program-log-channel-old";
    const std::string pausing = "program-log-channel-pausing";
    f.cloud.channel_answers_pings(old_one, false);
    f.cloud.channel_answers_pings(pausing, false);
    OwnTable own{f};
    ASSERT_TRUE(own.enter(old_one, "old"));
    ChannelManager::handle_keep_alives(f.runtime->executor(), own.table, f.settings);
    auto first = f.cloud.wait_for_channel(old_one, WAIT);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->wait_for_frames(FrameKind::Ping, 1, WAIT).size(), 1u);
    // One pass behind the old channel, and met first in the table: its second pause comes in
    // the pass that gives up on the old channel.
    ASSERT_TRUE(own.enter(pausing, "pausing"));
    const std::string paused = "DEBUG: Instructed to re-position the logs for program_id pausing";
    const std::string removal = "DEBUG: Channel 'program-log-channel-old' failed to respond after 3 pings. Removing it.";
    ASSERT_TRUE(eventually([&] { return count_of(f.capture, paused) == 2; }, 10s));
    auto fresh = own.enter(old_one, "old");
    ASSERT_TRUE(fresh);
    ASSERT_FALSE(f.capture.contains(removal)) << "the pass met the old channel before the pausing one";

    // The next pass pings the fresh connection.
    auto second = f.cloud.wait_for_channel(old_one, WAIT, 2);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->wait_for_frames(FrameKind::Ping, 1, 10s).size(), 1u);
    EXPECT_TRUE(own.entry(old_one) == fresh) << "the fresh connection went with the old one";
    EXPECT_FALSE(f.capture.contains(removal)) << "the replaced connection was still gone through";
    EXPECT_EQ(first->wait_for_frames(FrameKind::Ping, 4, 0ms).size(), 3u) << "the replaced connection was pinged again";
}

// Two channels whose pings go unanswered are replaced while the keep-alive pauses after the
// first of them: the pass leaves the other's old connection alone. Pinged, it would count a
// ping that nobody answers any more, hold the program's position and pause for nothing.
TEST(ChannelPace, AConnectionReplacedDuringAPassIsNotPinged) {
    ChannelFixture f;
    f.settings.unanswered_ping_pause = 1500ms;
    const std::vector<std::string> names{"program-log-channel-one", "program-log-channel-two"};
    OwnTable own{f};
    std::vector<std::shared_ptr<FakeWsPeer>> old_peers;
    for (const auto& name : names) {
        f.cloud.channel_answers_pings(name, false);
        ASSERT_TRUE(own.enter(name, name.substr(name.rfind('-') + 1)));
        old_peers.push_back(f.cloud.wait_for_channel(name, WAIT));
        ASSERT_TRUE(old_peers.back());
    }
    ChannelManager::handle_keep_alives(f.runtime->executor(), own.table, f.settings);

    // The second pass pauses after the first channel it meets; both are replaced meanwhile.
    ASSERT_TRUE(eventually([&] {
        auto records = f.capture.records();
        return std::any_of(records.begin(), records.end(), [](const std::string& record) {
            return record.starts_with("DEBUG: Instructed to re-position the logs for program_id ");
        });
    }));
    for (const auto& name : names) {
        f.cloud.channel_answers_pings(name, true);
        ASSERT_TRUE(own.enter(name, name.substr(name.rfind('-') + 1)));
    }
    for (const auto& name : names) {
        auto fresh = f.cloud.wait_for_channel(name, WAIT, 2);
        ASSERT_TRUE(fresh);
        ASSERT_EQ(fresh->wait_for_frames(FrameKind::Ping, 1, 10s).size(), 1u) << name;
    }
    std::size_t old_pings = 0;
    for (const auto& peer : old_peers) old_pings += peer->wait_for_frames(FrameKind::Ping, 3, 0ms).size();
    // Two each in the first pass and one in the second, before the pause that the test met.
    EXPECT_EQ(old_pings, 3u) << "a replaced connection was pinged";
}

}  // namespace
}  // namespace tolvik::test
