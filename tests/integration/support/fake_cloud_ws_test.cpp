// The fake cloud's broker links and log channels against a stock Beast web-socket client.

#include "support/fake_cloud/fake_cloud.hpp"
#include "support/fake_cloud/ws_test_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolvik::test {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait in this file. A passing wait returns as soon as its condition holds.
constexpr auto WAIT = 5s;
// Includes a query with a percent escape. The test expects the target to be recorded exactly as
// sent, without decoding.
constexpr std::string_view BROKER_TARGET =
    "/persistent/tenant/agents/agent-1/Sub123abcXY?subscriptionType=Key_Shared&receiverQueueSize=50&token=t%2Bk";

// False for an absent frame as well as for a different kind or payload.
bool is(const std::optional<Frame>& frame, FrameKind kind, std::string_view data) {
    return frame && frame->kind == kind && frame->data == data;
}

// Captures the data by value, so the predicate stays valid after the caller's string is gone.
auto frame_of(FrameKind kind, std::string data) {
    return [kind, data](const Frame& frame) { return frame.kind == kind && frame.data == data; };
}

// Polls every 5ms until the peer reports no connection or WAIT has passed.
bool eventually_disconnected(const FakeWsPeer& peer) {
    for (auto deadline = std::chrono::steady_clock::now() + WAIT; std::chrono::steady_clock::now() < deadline;) {
        if (!peer.connected()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Pings are answered as they are read, so a message sent after the ping was recorded comes
// behind any pong: once the client has read it, a missing pong is silence, not lateness.
std::vector<std::string> pongs_after_ping(WsTestClient& client, FakeWsPeer& peer, const std::string& payload) {
    // client.pongs() is cumulative across calls, so earlier pongs stay in the returned list.
    client.ping(payload);
    EXPECT_TRUE(peer.wait_for_frame(frame_of(FrameKind::Ping, payload), WAIT));
    peer.send_text("marker " + payload);
    EXPECT_EQ(client.read().message, "marker " + payload);
    return client.pongs();
}

TEST(FakeCloudWs, BrokerLinkRecordsItsHandshakeAndEveryFrameInOrder) {
    FakeCloud cloud;
    WsTestClient client(cloud.broker_base_url() + std::string(BROKER_TARGET));
    auto peer = cloud.wait_for_broker(WAIT);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target(), BROKER_TARGET);
    EXPECT_THAT(cloud.broker_handshake_targets(), ::testing::ElementsAre(std::string(BROKER_TARGET)));
    auto headers = peer->handshake_headers();
    ASSERT_FALSE(headers.empty());
    // The broker URL names localhost and the TLS port, and the Host header is recorded first.
    EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>{"Host", "localhost:" + std::to_string(cloud.port())}));

    std::string long_text(100'000, 'x');
    long_text += "end";
    client.send_text(R"({"ack":true,"messageId":"m-1"})");
    // The length is given explicitly because the payload contains a NUL byte, which would end a C
    // string.
    client.send_binary(std::string("\0\x01\xff", 3));
    // After fragment(4096) the long text goes out in pieces. It is still expected as the single
    // frames[2], so the peer records whole messages.
    client.fragment(4096);
    client.send_text(long_text);
    client.ping("are you there");
    // An empty text message still counts as a frame.
    client.send_text("");

    // The empty text is sent last, so once three texts are recorded, all five frames are in. The
    // ping sits between them in send order.
    auto texts = peer->wait_for_frames(FrameKind::Text, 3, WAIT);
    ASSERT_EQ(texts.size(), 3u);
    auto frames = peer->frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(is(frames[0], FrameKind::Text, R"({"ack":true,"messageId":"m-1"})"));
    EXPECT_TRUE(is(frames[1], FrameKind::Binary, std::string("\0\x01\xff", 3)));
    EXPECT_TRUE(is(frames[2], FrameKind::Text, long_text));
    EXPECT_TRUE(is(frames[3], FrameKind::Ping, "are you there"));
    EXPECT_TRUE(is(frames[4], FrameKind::Text, ""));
    EXPECT_TRUE(peer->connected());
}

TEST(FakeCloudWs, BrokerPingsAreAnsweredUntilSwitchedOffForOpenAndLaterLinks) {
    FakeCloud cloud;
    WsTestClient first(cloud.broker_base_url() + "/consumer/a");
    auto first_peer = cloud.wait_for_broker(WAIT);
    ASSERT_TRUE(first_peer);

    EXPECT_THAT(pongs_after_ping(first, *first_peer, "one"), ::testing::ElementsAre("one"));
    // The switch also reaches the link that is already open. "two" gets no pong, and the
    // cumulative list still holds only "one".
    cloud.broker_answers_pings(false);
    EXPECT_THAT(pongs_after_ping(first, *first_peer, "two"), ::testing::ElementsAre("one"));

    WsTestClient second(cloud.broker_base_url() + "/consumer/b");
    // The count 2 waits for the second broker link rather than returning the first again.
    auto second_peer = cloud.wait_for_broker(WAIT, 2);
    ASSERT_TRUE(second_peer);
    // A link opened after the switch starts silent. answer_pings on that peer turns answering back
    // on for that link alone.
    EXPECT_THAT(pongs_after_ping(second, *second_peer, "three"), ::testing::IsEmpty());
    second_peer->answer_pings(true);
    EXPECT_THAT(pongs_after_ping(second, *second_peer, "four"), ::testing::ElementsAre("four"));
    EXPECT_THAT(cloud.broker_handshake_targets(), ::testing::ElementsAre("/consumer/a", "/consumer/b"));
}

TEST(FakeCloudWs, FramesSentByTheCloudReachTheClientAndACloseEndsTheLink) {
    FakeCloud cloud;
    WsTestClient client(cloud.broker_base_url() + "/consumer");
    auto peer = cloud.wait_for_broker(WAIT);
    ASSERT_TRUE(peer);

    peer->send_text(R"({"messageId":"1","payload":"e30="})");
    peer->send_binary("bin");
    peer->send_ping("from cloud");
    // Sent last, so the client reads the data messages before the close.
    peer->send_close(4001);

    // read() does not surface the cloud's ping as a message, so three reads give the text, the
    // binary message and then the close.
    auto text = client.read();
    EXPECT_EQ(text.message, R"({"messageId":"1","payload":"e30="})");
    EXPECT_FALSE(text.binary);
    auto binary = client.read();
    EXPECT_EQ(binary.message, "bin");
    EXPECT_TRUE(binary.binary);
    auto closed = client.read();
    EXPECT_TRUE(closed.closed_by_peer) << closed.error;
    EXPECT_EQ(closed.close_code, 4001);

    // The client answered the ping by itself and echoed the close.
    EXPECT_TRUE(peer->wait_for_frame(frame_of(FrameKind::Pong, "from cloud"), WAIT));
    // The echoed close frame is matched by its raw payload bytes, which carry the close code back.
    EXPECT_TRUE(peer->wait_for_frame(frame_of(FrameKind::Close, "\x0f\xa1"), WAIT));
    EXPECT_TRUE(eventually_disconnected(*peer));
}

TEST(FakeCloudWs, DroppedLinkIsABrokenConnectionForTheClient) {
    FakeCloud cloud;
    WsTestClient client(cloud.broker_base_url() + "/consumer");
    auto peer = cloud.wait_for_broker(WAIT);
    ASSERT_TRUE(peer);

    // drop() ends the link without a close handshake and marks the peer disconnected at once.
    peer->drop();
    EXPECT_FALSE(peer->connected());
    auto outcome = client.read();
    // The client gets no message and no close, only an error. The error is something other than
    // its own read timeout.
    EXPECT_FALSE(outcome.message);
    EXPECT_FALSE(outcome.closed_by_peer);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_NE(outcome.error, "timed out");
    // Nothing more can arrive: waiting ends at once instead of at the timeout.
    auto started = std::chrono::steady_clock::now();
    // The predicate accepts any frame, so only the disconnection can make this wait end early with
    // false.
    EXPECT_FALSE(peer->wait_for_frame([](const Frame&) { return true; }, WAIT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, WAIT);
}

TEST(FakeCloudWs, ChannelsServeBothPortsAndKeepTheirOwnPingSetting) {
    FakeCloud cloud;
    EXPECT_EQ(cloud.channel_url("program-log-channel-p1", false),
              "ws://127.0.0.1:" + std::to_string(cloud.plain_port()) + "/channels/program-log-channel-p1");
    EXPECT_EQ(cloud.channel_url("program-log-channel-p2"),
              "wss://localhost:" + std::to_string(cloud.port()) + "/channels/program-log-channel-p2");
    // The setting is per channel name and is set before any link to that channel exists.
    cloud.channel_answers_pings("program-log-channel-p1", false);

    WsTestClient plain(cloud.channel_url("program-log-channel-p1", false));
    WsTestClient tls(cloud.channel_url("program-log-channel-p2"));
    auto silent = cloud.wait_for_channel("program-log-channel-p1", WAIT);
    auto answering = cloud.wait_for_channel("program-log-channel-p2", WAIT);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(answering);
    EXPECT_EQ(silent->target(), "/channels/program-log-channel-p1");
    // Channel links are not counted among broker handshakes.
    EXPECT_TRUE(cloud.broker_handshake_targets().empty());

    plain.send_text(R"({"payload":"eyJib2R5IjoiaGkifQ=="})");
    EXPECT_TRUE(silent->wait_for_frame(frame_of(FrameKind::Text, R"({"payload":"eyJib2R5IjoiaGkifQ=="})"), WAIT));
    EXPECT_THAT(pongs_after_ping(plain, *silent, "p1"), ::testing::IsEmpty());
    EXPECT_THAT(pongs_after_ping(tls, *answering, "p2"), ::testing::ElementsAre("p2"));

    // The client closes with code 1000. The peer records the close and disconnects, while the
    // other channel stays up.
    plain.close(1000);
    EXPECT_TRUE(silent->wait_for_frame(frame_of(FrameKind::Close, "\x03\xe8"), WAIT));
    EXPECT_TRUE(eventually_disconnected(*silent));
    EXPECT_TRUE(answering->connected());
    // The count 2 asks for a second link on p1, which never comes within 50ms.
    EXPECT_FALSE(cloud.wait_for_channel("program-log-channel-p1", 50ms, 2));
}

}  // namespace
}  // namespace tolvik::test
