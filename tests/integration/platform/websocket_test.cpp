// The web-socket client against the fake cloud's channel sockets: real TLS, real framing.

#include "platform/websocket.hpp"
#include "runtime/sleep.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/run_async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tolvik::platform {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using test::FakeCloud;
using test::FrameKind;

// Bound on each wait for the cloud's side or for a frame; the deadline tests use their own, longer
// limits.
constexpr auto WAIT = 5s;
// Message size limit for every connect except the over-the-limit test, which passes 64 KiB.
constexpr std::size_t LIMIT = 1024 * 1024;
using Clock = std::chrono::steady_clock;

// A coroutine run beside the test, so that a fault that makes it wait for ever fails the
// test instead of hanging it.
template <class T>
struct Background {
    // The completion handler sets this last, after value and took, and finishes_within polls it.
    bool done = false;
    T value{};
    // Time from spawning to completion, which the deadline tests compare with the connection's
    // deadlines.
    Clock::duration took{};
};

// Spawns the task and returns state it shares with the completion handler, so the state lives
// until both the caller and the handler let go of it; the exception pointer is ignored and only
// the value is kept.
template <class T>
std::shared_ptr<Background<T>> in_background(net::any_io_executor executor, net::awaitable<T> task) {
    auto state = std::make_shared<Background<T>>();
    net::co_spawn(executor, std::move(task), [state, started = Clock::now()](std::exception_ptr, T value) {
        state->value = std::move(value);
        state->took = Clock::now() - started;
        state->done = true;
    });
    return state;
}

template <class T>
net::awaitable<bool> finishes_within(const Background<T>& background, Clock::duration limit) {
    // Polls every 50 ms instead of awaiting the task, so the executor keeps running the task
    // itself. The result is done as it stands once the deadline passes, so a finish up to one poll
    // late still counts.
    for (auto deadline = Clock::now() + limit; !background.done && Clock::now() < deadline;) {
        co_await runtime::sleep_for(50ms);
    }
    co_return background.done;
}

// Writes large frames until one fails; that one's error, and how long it took.
net::awaitable<std::pair<std::string, Clock::duration>> write_until_failure(WebSocketConnection& connection) {
    // 64 KiB frames fill the socket buffers in few writes once the peer stops reading.
    const std::string frame(64 * 1024, 'x');
    for (;;) {
        auto started = Clock::now();
        // started is reset before each send, so only the failing send's own time is returned.
        auto sent = co_await connection.send_text(frame);
        if (!sent) co_return std::pair{sent.error(), Clock::now() - started};
    }
}

// Turns the outcome into a string, "opened" on success and the error text otherwise, so that
// Background can hold it.
net::awaitable<std::string> open_error(std::string url) {
    auto connection = co_await WebSocketConnection::connect(std::move(url), LIMIT);
    co_return connection ? std::string("opened") : connection.error();
}

// One TLS channel: the query reaches the peer unchanged, the client's ping is answered, and every
// peer frame, ping and close included, comes back in order and is followed by End.
TEST(WebSocketConnection, SecureChannelCarriesFramesBothWaysAndSurfacesControlFrames) {
    test::TrustTestCa trust;
    FakeCloud cloud;
    // The pong check below relies on the peer answering the client's pings.
    cloud.channel_answers_pings("c1", true);
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("c1") + "?a=b%20c", LIMIT);
            EXPECT_TRUE(connection) << connection.error();
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("c1", WAIT);
            // The percent-encoded query must arrive as written, not decoded.
            EXPECT_EQ(peer->target(), "/channels/c1?a=b%20c");

            EXPECT_TRUE(co_await connection->send_text("hello"));
            EXPECT_TRUE(co_await connection->send_ping(std::string()));
            auto pong = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(pong && pong->kind == WsFrameKind::Pong);

            peer->send_text("from cloud");
            peer->send_binary(std::string("\0\x01", 2));
            peer->send_ping("p");
            peer->send_close(1000);
            std::vector<std::pair<WsFrameKind, std::string>> seen;
            // Four frames were sent; the fifth read must be the End that follows the close.
            for (int i = 0; i < 5; ++i) {
                auto frame = co_await connection->next_frame(WAIT);
                if (!frame) break;
                // A close's data is blanked, so the comparison ignores what the close frame
                // carries.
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
            // The client's hello, its ping, its pong to "p" and its close come first; the guard
            // keeps the indexing below in range.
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

// false picks the plain channel URL, so the client must connect on the port the URL names.
TEST(WebSocketConnection, PlainChannelOnTheUrlsOwnPort) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("plain", false), LIMIT);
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
    // Each case names a part that must appear in the error text. An empty part matches any error,
    // since find of an empty string returns 0, so that case only checks that the opening fails.
    std::vector<Case> cases{
        {"http://127.0.0.1:" + std::to_string(cloud.plain_port()) + "/channels/x", "scheme"},
        {"not a url", "invalid"},
        {"ws://127.0.0.1:1/channels/x", "refused"},
        {cloud.channel_url("x"), "certificate verify failed"},
        {"ws://127.0.0.1:" + std::to_string(cloud.port()) + "/channels/x", ""},  // TLS port spoken to in plain text
    };
    test::run_async([&]() -> net::awaitable<void> {
        for (const auto& c : cases) {
            auto connection = co_await WebSocketConnection::connect(c.url, LIMIT);
            EXPECT_FALSE(connection) << c.url;
            if (!connection) {
                EXPECT_NE(connection.error().find(c.error_part), std::string::npos) << connection.error();
            }
        }
    }());
}

// Timed waits that expire while 300 frames arrive from another thread must neither drop nor
// reorder any of them.
TEST(WebSocketConnection, WaitsWithALimitNeverLoseAFrame) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("burst", false), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            // Nothing has been sent yet, so a 5 ms wait returns no frame.
            EXPECT_FALSE(co_await connection->next_frame(5ms));
            auto peer = cloud.wait_for_channel("burst", WAIT);
            constexpr int count = 300;
            // The sender runs on its own thread while this coroutine waits 1 ms at a time, so many
            // waits expire in the middle of the burst.
            std::thread sender([&] {
                for (int i = 0; i < count; ++i) peer->send_text(std::to_string(i));
            });
            int expected = 0;
            auto deadline = std::chrono::steady_clock::now() + WAIT;
            while (expected < count && std::chrono::steady_clock::now() < deadline) {
                auto frame = co_await connection->next_frame(1ms);
                // An expired wait just retries until the deadline; the frame it missed must still
                // come next.
                if (!frame) continue;
                EXPECT_EQ(frame->data, std::to_string(expected));
                ++expected;
            }
            // Joined before the count check, so the sender has finished even when frames went
            // missing.
            sender.join();
            EXPECT_EQ(expected, count);
        }(),
        3);
}

TEST(WebSocketConnection, AWaitForAFrameHonoursCancellation) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("quiet", false), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto started = std::chrono::steady_clock::now();
            // The || operator cancels whichever side loses; the 20 ms sleep must win over a 10 s
            // wait for a frame that never comes.
            auto outcome = co_await (connection->next_frame(10s) || runtime::sleep_for(20ms));
            // Index 1 is the sleep, so the wait returned no frame.
            EXPECT_EQ(outcome.index(), 1u);
            // Under 2 s shows that the cancelled wait did not keep running toward its 10 s.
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
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("d", false), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("d", WAIT);
            // drop closes the TCP connection without a close frame, which the peer's frame list
            // must then not contain.
            connection->drop();
            for (auto deadline = std::chrono::steady_clock::now() + WAIT;
                 peer->connected() && std::chrono::steady_clock::now() < deadline;) {
                co_await runtime::sleep_for(5ms);
            }
            EXPECT_FALSE(peer->connected());
            for (const auto& frame : peer->frames()) EXPECT_NE(frame.kind, FrameKind::Close);
            // Sends after the drop must fail.
            EXPECT_FALSE(co_await connection->send_text("late"));
            EXPECT_FALSE(co_await connection->send_ping(std::string()));
        }(),
        2);
}

TEST(WebSocketConnection, APeerThatDropsIsSeenAsAnErrorAndSendsThenFail) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("gone", false), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            // The cloud side drops the connection; the client's next read must be an Error frame.
            cloud.wait_for_channel("gone", WAIT)->drop();
            auto frame = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(frame && frame->kind == WsFrameKind::Error);
            bool failed = false;
            // A send can still succeed locally right after the drop, so up to 50 sends 5 ms apart
            // give the failure time to show.
            for (int i = 0; i < 50 && !failed; ++i) {
                failed = !(co_await connection->send_text("into the void"));
                co_await runtime::sleep_for(5ms);
            }
            EXPECT_TRUE(failed);
        }(),
        2);
}

TEST(WebSocketConnection, APingFloodIsCountedInOneEntryNotQueuedFrameByFrame) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("flood", false), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("flood", WAIT);
            // Far more pings than the queue holds frames, none of them taken meanwhile.
            constexpr std::size_t flood = 20 * WebSocketConnection::QUEUE_CAPACITY;
            for (std::size_t i = 0; i < flood; ++i) peer->send_ping(std::to_string(i));
            // Every ping has been read once the client has answered it. The wait must not
            // block this coroutine: the connection's strand runs inside its executor.
            auto answered = [&](std::size_t count, std::string_view last) -> net::awaitable<bool> {
                for (auto deadline = std::chrono::steady_clock::now() + 4 * WAIT;
                     std::chrono::steady_clock::now() < deadline;) {
                    auto frames = peer->frames();
                    // Size is checked first, so index count - 1 stays in range.
                    if (frames.size() >= count && frames[count - 1].kind == FrameKind::Pong &&
                        frames[count - 1].data == last) {
                        co_return true;
                    }
                    co_await runtime::sleep_for(10ms);
                }
                co_return false;
            };
            // The flood's last ping carries flood - 1, and its pong is the flood-th frame.
            EXPECT_TRUE(co_await answered(flood, std::to_string(flood - 1)));
            peer->send_text("after");
            peer->send_pong("a");
            peer->send_ping("b");
            peer->send_pong("c");
            // Pings b and z add two more pongs, so the (flood + 2)-th frame must be the pong to z.
            peer->send_ping("z");
            // The answer to the last ping says that the client has read everything before it.
            EXPECT_TRUE(co_await answered(flood + 2, "z"));

            std::vector<WsFrame> queued;
            while (auto frame = co_await connection->next_frame(1s)) queued.push_back(*frame);
            // The third value is how many frames an entry stands for. The flood is one entry with
            // flood - 1 and a count of flood. Pongs a and c become one entry with c and 2, and
            // pings b and z one with z and 2. Neither joins the flood's entry ahead of the text.
            std::vector<WsFrame> expected{{WsFrameKind::Ping, std::to_string(flood - 1), flood},
                                          {WsFrameKind::Text, "after"},
                                          {WsFrameKind::Pong, "c", 2},
                                          {WsFrameKind::Ping, "z", 2}};
            // Sizes are compared first, so the entries are compared only when they line up.
            EXPECT_EQ(queued.size(), expected.size());
            if (queued.size() == expected.size()) {
                EXPECT_EQ(queued, expected);
            }
        }(),
        2);
}

TEST(WebSocketConnection, AMessageOverTheLimitEndsTheConnectionWithAnError) {
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            constexpr std::size_t limit = 64 * 1024;
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("big", false), limit);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            auto peer = cloud.wait_for_channel("big", WAIT);
            // A message of exactly the limit is delivered; the next one, a byte longer, ends the
            // connection with an Error frame.
            peer->send_text(std::string(limit, 'a'));
            peer->send_binary(std::string(limit + 1, 'b'));
            auto fits = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(fits && fits->kind == WsFrameKind::Text && fits->data.size() == limit);
            auto refused = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(refused && refused->kind == WsFrameKind::Error) << (refused ? refused->data : "nothing");
        }(),
        2);
}

// A peer that stops reading, as one behind a NAT that forgot the connection: the socket
// buffers fill, and the write that can go no further fails at its deadline and closes the
// connection, so nothing sent after it waits again.
TEST(WebSocketConnection, AWriteThatCannotGoOutFailsAtItsDeadlineAndClosesTheConnection) {
    test::TrustTestCa trust;
    FakeCloud cloud;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto connection = co_await WebSocketConnection::connect(cloud.channel_url("deaf"), LIMIT);
            EXPECT_TRUE(connection);
            if (!connection) co_return;
            // The peer stops reading, so the socket buffers fill until a send cannot complete.
            cloud.wait_for_channel("deaf", WAIT)->stop_reading();
            // Runs in the background so that the test can bound the writes at 120 s instead of
            // hanging.
            auto writes = in_background(co_await net::this_coro::executor, write_until_failure(*connection));
            bool ended = co_await finishes_within(*writes, 120s);
            EXPECT_TRUE(ended) << "a write to a peer that reads nothing is still waiting after 120 s";
            if (!ended) {
                // Dropping unblocks the stuck write, so the background coroutine finishes before
                // the test returns.
                connection->drop();
                co_await finishes_within(*writes, WAIT);
                co_return;
            }
            auto [error, took] = writes->value;
            // The error text reports the deadline with "within".
            EXPECT_THAT(error, testing::HasSubstr("within"));
            // The failing write took about WRITE_DEADLINE: at least a second less and under ten
            // seconds more.
            EXPECT_GE(took, WebSocketConnection::WRITE_DEADLINE - 1s);
            EXPECT_LT(took, WebSocketConnection::WRITE_DEADLINE + 10s);

            // The deadline also closed the connection, which reads now report as an Error.
            auto frame = co_await connection->next_frame(WAIT);
            EXPECT_TRUE(frame && frame->kind == WsFrameKind::Error);
            auto started = Clock::now();
            EXPECT_FALSE(co_await connection->send_text("late"));
            EXPECT_FALSE(co_await connection->send_ping(std::string()));
            // Later sends fail at once, under 1 s, instead of waiting out a deadline of their own.
            EXPECT_LT(Clock::now() - started, 1s);
        }(),
        2);
}

// A server that takes the TCP connection and then never answers: neither the TLS nor the
// web-socket handshake waits for it longer than the opening's deadline.
TEST(WebSocketConnection, AnOpeningThatIsNeverAnsweredFailsAtItsDeadline) {
    test::TrustTestCa trust;
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto executor = co_await net::this_coro::executor;
            // Port 0 lets the system pick a free port, read back below. The acceptor takes
            // connections and never reads or writes on them.
            net::ip::tcp::acceptor acceptor(executor, {net::ip::make_address("127.0.0.1"), 0});
            std::vector<std::shared_ptr<net::ip::tcp::socket>> held;
            // One accept is posted for each opening; the sockets are kept unused, and accept
            // errors are ignored.
            for (int i = 0; i < 2; ++i) {
                auto socket = std::make_shared<net::ip::tcp::socket>(executor);
                acceptor.async_accept(*socket, [](boost::system::error_code) {});
                held.push_back(socket);
            }
            auto port = std::to_string(acceptor.local_endpoint().port());
            // The plain opening waits in the web-socket handshake, the secure one in the TLS
            // handshake.
            auto plain = in_background(executor, open_error("ws://127.0.0.1:" + port + "/silent"));
            auto secure = in_background(executor, open_error("wss://localhost:" + port + "/silent"));
            // Allows ten seconds past OPEN_DEADLINE before calling an opening stuck.
            const auto limit = WebSocketConnection::OPEN_DEADLINE + 10s;
            for (const auto* opening : {plain.get(), secure.get()}) {
                bool ended = co_await finishes_within(*opening, limit);
                EXPECT_TRUE(ended) << "an opening that is never answered still waits";
                if (!ended) continue;
                // A finished opening must have failed, and not much before its deadline.
                EXPECT_NE(opening->value, "opened");
                EXPECT_GE(opening->took, WebSocketConnection::OPEN_DEADLINE - 1s);
            }
            // The openings still waiting end with the server's sockets.
            for (auto& socket : held) socket->close();
            acceptor.close();
            // Waits until both background openings have ended before the coroutine returns.
            co_await finishes_within(*plain, WAIT);
            co_await finishes_within(*secure, WAIT);
        }(),
        2);
}

}  // namespace
}  // namespace tolvik::platform
