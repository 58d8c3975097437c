// The keep-alive, message-processing and channel-update tasks on live channels.

#include "channel_fixture.hpp"

#include "support/wake_counter.hpp"

#include <gtest/gtest.h>

namespace tolvik::test {
namespace {

namespace net = boost::asio;
using channel_manager::manager::ChannelManager;

// The name ties together the fake cloud's channel, the grant and the table key; the grant gives it
// the program id p1, which the re-position records and refresh_tailing checks use.
constexpr std::string_view NAME = "program-log-channel-p1";

// Lets the tests take the manager and the peer in one structured binding; peer is null if no
// connection reached the cloud within WAIT, and each test checks that before using it.
struct Started {
    ChannelManager manager;
    std::shared_ptr<FakeWsPeer> peer;
};

// Ping answering is set before the grant and initialize, so even the first ping meets the chosen
// behaviour. A failed initialize is only an EXPECT, so the test goes on and is stopped by the
// null-peer check instead.
Started start_with_one_channel(ChannelFixture& f, bool answers_pings) {
    f.cloud.channel_answers_pings(NAME, answers_pings);
    f.grants({grant(std::string(NAME), f.cloud.channel_url(NAME), "p1")});
    auto manager = f.manager();
    EXPECT_TRUE(f.runtime->run(manager.initialize(f.program_logs_current)));
    return {manager, f.cloud.wait_for_channel(NAME, WAIT)};
}

// Takes the table lock, then the socket's own lock inside it. Returns nullopt once the channel is
// no longer in the table, so a removed channel shows as missing rather than as a count.
std::optional<std::uint16_t> pings_in_flight(ChannelFixture& f, const ChannelManager& manager) {
    return f.runtime->run([&]() -> net::awaitable<std::optional<std::uint16_t>> {
        auto table = co_await manager.managed_channels()->lock();
        auto found = table->find(std::string(NAME));
        if (found == table->end()) co_return std::nullopt;
        auto socket = co_await found->second->lock();
        co_return socket->pings_in_flight;
    }());
}

// Keeps the matching records in capture order, so a caller can compare a sequence as well as test
// for none.
std::vector<std::string> records_of(const log::Capture& capture, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& record : capture.records()) {
        if (record.starts_with(prefix)) found.push_back(record);
    }
    return found;
}

TEST(ChannelTasks, AChannelThatAnswersPingsIsNeverRemovedNorFlagged) {
    ChannelFixture f;
    auto [manager, peer] = start_with_one_channel(f, true);
    ASSERT_TRUE(peer);
    // Five pings span several keep-alive passes, so the answering channel is checked across more
    // than one pause.
    EXPECT_EQ(peer->wait_for_frames(FrameKind::Ping, 5, WAIT).size(), 5u);
    auto count = pings_in_flight(f, manager);
    ASSERT_TRUE(count);
    // At most one: the read may land between a ping going out and its pong coming back, but
    // answered pings do not pile up.
    EXPECT_LE(*count, 1);
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(records_of(f.capture, "DEBUG: Instructed to re-position").empty());
    EXPECT_EQ(f.refresh_tailing("p1"), false);
    EXPECT_TRUE(records_of(f.capture, "DEBUG: Channel '").empty());
}

TEST(ChannelTasks, ASilentChannelIsFlaggedTwiceThenRemovedAndReopenedWhileGranted) {
    ChannelFixture f;
    auto opened = std::chrono::steady_clock::now();
    auto [manager, peer] = start_with_one_channel(f, false);
    ASSERT_TRUE(peer);
    const std::string removal = "DEBUG: Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it.";
    ASSERT_TRUE(f.capture.wait_for(removal, WAIT));
    auto removed = std::chrono::steady_clock::now();
    // Three pauses before passes and two pauses after unanswered pings, at the least.
    EXPECT_GE(removed - opened, 3 * f.settings.keep_alive_pause + 2 * f.settings.unanswered_ping_pause);
    // Exactly three frames, all pings: nothing else was sent to the channel, and no fourth ping
    // followed the removal.
    EXPECT_EQ(peer->frames().size(), 3u);
    for (const auto& frame : peer->frames()) EXPECT_EQ(frame.kind, FrameKind::Ping);

    auto records = f.capture.records();
    std::vector<std::string> sequence;
    for (const auto& record : records) {
        if (record.starts_with("DEBUG: Instructed") || record == removal) sequence.push_back(record);
    }
    const std::string reposition = "DEBUG: Instructed to re-position the logs for program_id p1";
    // A re-position after each of the first two unanswered pings, then removal after the third,
    // with no re-position for the third.
    EXPECT_EQ(sequence, (std::vector<std::string>{reposition, reposition, removal}));
    // Removal leaves p1's refresh flag set.
    EXPECT_EQ(f.refresh_tailing("p1"), true);
    EXPECT_TRUE(eventually([&] { return !peer->connected(); }));

    // Still granted: the next refresh opens it afresh.
    f.cloud.channel_answers_pings(NAME, true);
    // Setting the fixture's flag starts the refresh that the comment above expects; it should be
    // cleared again once the channel is re-added.
    f.set_flag(true);
    // The count 2 waits for a second connection under the same name, not the dropped first one.
    auto reopened = f.cloud.wait_for_channel(NAME, WAIT, 2);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(f.capture.wait_for("INFO: New channel with name program-log-channel-p1 discovered. Adding to managed list.",
                                   WAIT));
    EXPECT_TRUE(eventually([&] { return !f.flag(); }));

    // The emptied table put the reader to sleep; the channel added since wakes it.
    reopened->send_text("carry on");
    // The flag was set by the missed pings; only a text frame on the re-added channel clears it.
    EXPECT_TRUE(eventually([&] { return f.refresh_tailing("p1") == false; }));
}

TEST(ChannelTasks, ATextFrameClearsTheFlagAfterAMissedPingAPongOnlyResetsTheCount) {
    ChannelFixture f;
    auto [manager, peer] = start_with_one_channel(f, false);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(f.capture.wait_for("DEBUG: Instructed to re-position the logs for program_id p1", WAIT));
    EXPECT_EQ(f.refresh_tailing("p1"), true);

    // Pongs keep the channel but leave the log tails held.
    f.cloud.channel_answers_pings(NAME, true);
    // Counted before pongs begin, so the wait below asks for three more pings, each now answered.
    auto pings = peer->frames().size();
    EXPECT_EQ(peer->wait_for_frames(FrameKind::Ping, pings + 3, WAIT).size(), pings + 3);
    // The pongs keep the channel and reset the count, yet the flag stays set.
    EXPECT_EQ(f.refresh_tailing("p1"), true);
    // A removed channel turns into 99 and fails the check instead of throwing on an empty
    // optional.
    EXPECT_LE(pings_in_flight(f, manager).value_or(99), 1);

    peer->send_text("carry on");
    EXPECT_TRUE(eventually([&] { return f.refresh_tailing("p1") == false; }));

    // A binary frame is only logged as unsupported; the channel stays open.
    peer->send_binary("?");
    EXPECT_TRUE(f.capture.wait_for("DEBUG: Unsupported message type received on channel program-log-channel-p1.", WAIT));
    EXPECT_TRUE(peer->connected());
}

TEST(ChannelTasks, AChannelTheCloudDropsIsRemovedQuietlyAndReopened) {
    ChannelFixture f;
    auto [manager, peer] = start_with_one_channel(f, true);
    ASSERT_TRUE(peer);
    // The cloud closes the connection itself. The channel must come back as a second connection,
    // and no record starting with "DEBUG: Channel '" may appear.
    peer->drop();
    EXPECT_TRUE(f.cloud.wait_for_channel(NAME, WAIT, 2));
    EXPECT_TRUE(records_of(f.capture, "DEBUG: Channel '").empty());
}

TEST(ChannelTasks, FailedRefreshesAreLoggedAndTheChannelsKeepBeingPinged) {
    ChannelFixture f;
    auto [manager, peer] = start_with_one_channel(f, true);
    ASSERT_TRUE(peer);
    // A 503 on the grants path makes every refresh fail; the failure is logged at debug level and
    // the pings go on, two more of them.
    f.cloud.reply("GET", std::string(GRANTS_PATH), {.status = 503});
    EXPECT_TRUE(f.capture.wait_for(
        "DEBUG: Failed to update managed channels: No channel grants: No channel grants found.", WAIT));
    auto pings = peer->frames().size();
    EXPECT_EQ(peer->wait_for_frames(FrameKind::Ping, pings + 2, WAIT).size(), pings + 2);
}

// Between frames the message processing does not wake at all: a pass every few milliseconds
// over a silent channel would be dozens of wakes a second. A frame is still read at once.
TEST(ChannelTasks, TheMessageProcessingSleepsUntilAChannelHasAFrame) {
    ChannelFixture f;
    WakeCounter counter;
    // The table is built by hand, and only the message-processing task is started on it, so no
    // keep-alive pings or refreshes cause wakes.
    auto table = runtime::make_shared_cell(
        std::unordered_map<std::string, runtime::Shared<channel_manager::sockets::Socket>>{});
    counter.run([&]() -> net::awaitable<void> {
        auto stream = co_await ChannelManager::get_web_socket(f.cloud.channel_url(NAME));
        EXPECT_TRUE(stream);
        if (stream) {
            auto held = co_await table->lock();
            held->emplace(std::string(NAME), runtime::make_shared_cell(channel_manager::sockets::Socket{
                                                 std::move(stream).value(), "p1", 0}));
        }
        // The task is started only after the socket is in the table, so its first pass already
        // finds the channel.
        ChannelManager::handle_message_processing(co_await net::this_coro::executor, table, f.settings);
    }());
    auto peer = f.cloud.wait_for_channel(NAME, WAIT);
    EXPECT_TRUE(peer);
    if (peer) {
        // Fewer than ten wakes in a silent second leaves room for a few, but not for a pass every
        // few milliseconds.
        EXPECT_LT(counter.wakes_in(1s), 10u);

        peer->send_text("carry on");
        // A text frame still clears p1's refresh flag, so sleeping between frames does not stop
        // reads.
        EXPECT_TRUE(eventually([&] { return f.refresh_tailing("p1") == false; }));
    }
    // The channel goes before the runtime it lives on.
    counter.run([&]() -> net::awaitable<void> { (co_await table->lock())->clear(); }());
}

}  // namespace
}  // namespace tolvik::test
