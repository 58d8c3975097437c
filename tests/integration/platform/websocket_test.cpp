// The web-socket client against the fake cloud's channel sockets: real TLS, real framing.

#include "platform/websocket.hpp"
#include "runtime/sleep.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tolvik::platform {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using test::FakeCloud;
using test::FrameKind;

constexpr auto WAIT = 5s;

TEST(WebSocketConnection, SecureChannelCarriesFramesBothWaysAndSurfacesControlFrames) {
    test::TrustTestCa trust;
    FakeCloud cloud;
    cloud.channel_answers_pings("c1", true);
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("c1") + "?a=b%20c");
            EXPECT_TRUE(connection) << connection.error();
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("c1", WAIT);
            EXPECT_EQ(peer->target(), "/channels/c1?a=b%20c");

            EXPECT_TRUE(co_await connection->send_text("hello"));
            EXPECT_TRUE(co_await connection->send_ping());
            auto pong = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(pong && pong->kind == WsFrameKind::Pong);

            peer->send_text("from cloud");
            peer->send_binary(std::string("\0\x01", 2));
            peer->send_ping("p");
            peer->send_close(1000);
            std::vector<std::pair<WsFrameKind, std::string>> seen;
            for (int i = 0; i < 5; ++i) {
                auto frame = co_await connection->next_frame(WAIT);
                if (!frame) break;
                seen.emplace_back(frame->kind, frame->kind == WsFrameKind::Close ? "" : frame->data);
            }
            std::vector<std::pair<WsFrameKind, std::string>> expected{{WsFrameKind::Text, "from cloud"},
                                                                      {WsFrameKind::Binary, std::string("\0\x01", 2)},
                                                                      {WsFrameKind::Ping, "p"},
                                                                      {WsFrameKind::Close, ""},
                                                                      {WsFrameKind::End, ""}};
            EXPECT_EQ(seen, expected);
            // The ping was answered and the close returned by the client itself.
            auto frames = peer->frames();
            EXPECT_GE(frames.size(), 4u);
            if (frames.size() < 4) co_return;
            EXPECT_EQ(frames[0].kind, FrameKind::Text);
            EXPECT_EQ(frames[0].data, "hello");
            EXPECT_EQ(frames[1].kind, FrameKind::Ping);
            EXPECT_EQ(frames[2].kind, FrameKind::Pong);
            EXPECT_EQ(frames[2].data, "p");
            EXPECT_EQ(frames[3].kind, FrameKind::Close);
            // The end stays the answer, at once.
            auto again = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(again && again->kind == WsFrameKind::End);
        }(),
        2);
}

TEST(WebSocketConnection, PlainChannelOnTheUrlsOwnPort) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("plain", false));
            EXPECT_TRUE(connection) << connection.error();
            if (!connection) co_return;
            EXPECT_TRUE(co_await connection->send_text("x"));
            auto peer = cloud.wait_for_channel("plain", WAIT);
            EXPECT_TRUE(peer->wait_for_frame([](const test::Frame& f) { return f.data == "x"; }, WAIT));
        }(),
        2);
}

TEST(WebSocketConnection, RefusesWhatItCannotOpen) {
    FakeCloud cloud;
    // No trust in the test CA here: the cloud's certificate must fail verification.
    struct Case {
        std::string url;
        std::string error_part;
    };
    std::vector<Case> cases{
        {"http://127.0.0.1:" + std::to_string(cloud.plain_port()) + "/channels/x", "scheme"},
        {"not a url", "invalid"},
        {"ws://127.0.0.1:1/channels/x", "refused"},
        {cloud.channel_url("x"), "certificate verify failed"},
        {"ws://127.0.0.1:" + std::to_string(cloud.port()) + "/channels/x", ""},  // TLS port spoken to in plain text
    };
    test::run_async([&]() -> net::awaitable<void> {
        for (const auto& c : cases) {
            auto connection = co_await WebSocketConnection::connect(c.url);
            EXPECT_FALSE(connection) << c.url;
            if (!connection) {
                EXPECT_NE(connection.error().find(c.error_part), std::string::npos) << connection.error();
            }
        }
    }());
}

TEST(WebSocketConnection, WaitsWithALimitNeverLoseAFrame) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("burst", false));
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            EXPECT_FALSE(co_await connection->next_frame(5ms));
            auto peer = cloud.wait_for_channel("burst", WAIT);
            constexpr int count = 300;
            std::thread sender([&] {
                for (int i = 0; i < count; ++i) peer->send_text(std::to_string(i));
            });
            int expected = 0;
            auto deadline = std::chrono::steady_clock::now() + WAIT;
            while (expected < count && std::chrono::steady_clock::now() < deadline) {
                auto frame = co_await connection->next_frame(1ms);
                if (!frame) continue;
                EXPECT_EQ(frame->data, std::to_string(expected));
                ++expected;
            }
            sender.join();
            EXPECT_EQ(expected, count);
        }(),
        3);
}

TEST(WebSocketConnection, AWaitForAFrameHonoursCancellation) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("quiet", false));
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto started = std::chrono::steady_clock::now();
            auto outcome = co_await (connection->next_frame(10s) || runtime::sleep_for(20ms));
            EXPECT_EQ(outcome.index(), 1u);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
            // The connection still works afterwards.
            auto peer = cloud.wait_for_channel("quiet", WAIT);
            peer->send_text("still here");
            auto frame = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(frame && frame->data == "still here");
        }(),
        2);
}

TEST(WebSocketConnection, DroppingEndsTheTcpConnectionWithoutAClosingHandshake) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("d", false));
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("d", WAIT);
            connection->drop();
            for (auto deadline = std::chrono::steady_clock::now() + WAIT;
                 peer->connected() && std::chrono::steady_clock::now() < deadline;) {
                co_await runtime::sleep_for(5ms);
            }
            EXPECT_FALSE(peer->connected());
            for (const auto& frame : peer->frames()) EXPECT_NE(frame.kind, FrameKind::Close);
            EXPECT_FALSE(co_await connection->send_text("late"));
            EXPECT_FALSE(co_await connection->send_ping());
        }(),
        2);
}

TEST(WebSocketConnection, APeerThatDropsIsSeenAsAnErrorAndSendsThenFail) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("gone", false));
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            cloud.wait_for_channel("gone", WAIT)->drop();
            auto frame = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(frame && frame->kind == WsFrameKind::Error);
            bool failed = false;
            for (int i = 0; i < 50 && !failed; ++i) {
                failed = !(co_await connection->send_text("into the void"));
                co_await runtime::sleep_for(5ms);
            }
            EXPECT_TRUE(failed);
        }(),
        2);
}

}  // namespace
}  // namespace tolvik::platform
