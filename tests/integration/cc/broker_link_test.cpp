/*
 * Drives the agent's command-and-control link against the fixture's fake cloud and fake websocket
 * broker peers. Each test first sets the login replies and then calls start(). It then waits for
 * the agent's broker handshakes and pushes frames through a FakeWsPeer. Finally it checks the
 * frames sent back, the messages the dispatch hook recorded and the captured log lines. The
 * keepalive rule under test drops a link after four pings in a row with no frame read between
 * them, and each new link follows a fresh login under a fresh subscription name. Some tests share
 * the connection-mode cell and the command socket, and they show two things: a handler holds the
 * mode until its acknowledgement is sent, and Autonomous mode stops both pinging and reading.
 */
#include "integration/cc/broker_link_fixture.hpp"

#include "platform/base64.hpp"
#include "support/wake_counter.hpp"

#include <algorithm>
#include <functional>
#include <regex>

using namespace tolvik;
using namespace tolvik::test;
using FrameKind = test::FrameKind;

namespace {

// Builds the envelope the agent expects from the broker: a JSON object with the message id and the
// standard padded base64 of the raw payload bytes.
std::string envelope(const std::string& message_id, const std::string& payload) {
    return nlohmann::json{{"messageId", message_id}, {"payload", base64::encode_standard(payload)}}.dump();
}

// The exact text the agent is expected to send back for a handled message; tests compare whole
// frames to it, so key order and spacing must match byte for byte.
std::string ack(const std::string& message_id) { return R"({"ack":true,"messageId":")" + message_id + R"("})"; }

// Keeps only the text frames the agent sent to this peer, in arrival order, so an empty result
// means no acknowledgement went out.
std::vector<std::string> texts_of(const FakeWsPeer& peer) {
    std::vector<std::string> texts;
    for (const auto& frame : peer.frames()) {
        if (frame.kind == FrameKind::Text) texts.push_back(frame.data);
    }
    return texts;
}

// Counts the pings the agent has sent so far; auto makes frames a local copy, so begin and end
// come from the same snapshot.
std::size_t pings_of(const FakeWsPeer& peer) {
    auto frames = peer.frames();
    return std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind == FrameKind::Ping; });
}

}  // namespace

TEST_F(BrokerLinkTest, ABrokerThatNeverAnswersIsDroppedAtTheFourthPingAndEveryAttemptLogsInAfresh) {
    const std::string channel = "persistent/tenant/agent-7";
    // The first login hands out a token holding a space, slash, plus, ampersand and equals sign so
    // that its URL encoding can be checked, and every later login returns a plain token, so the
    // second link's token proves a second login.
    cloud.reply_once("POST", LOGIN_PATH, Reply{.body = login_reply(channel, "tok en/1+&=")});
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply(channel, "second-token")});
    // With no pongs the lost-ping count only climbs, so every link is eventually dropped and
    // redialled.
    cloud.broker_answers_pings(false);
    log::Capture capture;
    start(settings());
    // The second handshake only happens after the first link has been given up, so waiting for
    // both covers one full drop-and-reconnect cycle.
    auto first = cloud.wait_for_broker(10s, 1);
    auto second = cloud.wait_for_broker(10s, 2);
    ASSERT_TRUE(first && second);
    stop();

    // Exactly four pings reach the first peer before it goes, matching the "Maximum pings of 3
    // lost" line.
    EXPECT_EQ(pings_of(*first), 4u);
    auto info = records_starting(capture, "INFO: ");
    ASSERT_GE(info.size(), 5u);
    // The first five INFO lines trace one cycle in order: reconnect, connect naming channel and
    // broker URL, socket created, ping limit hit, reconnect again.
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 5),
              (std::vector<std::string>{"INFO: Reconnecting",
                                        "INFO: Connecting to command and control channel " + channel + " at " +
                                            cloud.broker_base_url(),
                                        "INFO: Websocket connection created successfully",
                                        "INFO: Maximum pings of 3 lost", "INFO: Reconnecting"}));

    // Each link: the channel, a subscription of its own, the three pairs in their order,
    // and the token of the login just before it.
    const std::regex target("/persistent/tenant/agent-7/([A-Za-z0-9]{10})\\?subscriptionType=Key_Shared&"
                            "receiverQueueSize=50&token=(.*)");
    std::smatch one, two;
    auto first_target = first->target(), second_target = second->target();
    ASSERT_TRUE(std::regex_match(first_target, one, target)) << first_target;
    ASSERT_TRUE(std::regex_match(second_target, two, target)) << second_target;
    // The first token arrives form-encoded: the space becomes '+', and '/', '+', '&' and '='
    // become %2F, %2B, %26 and %3D.
    EXPECT_EQ(one[2], "tok+en%2F1%2B%26%3D");
    EXPECT_EQ(two[2], "second-token");
    // Each link subscribes under its own ten-character name, so the two captures differ.
    EXPECT_NE(one[1], two[1]);
    EXPECT_GE(cloud.requests("POST", LOGIN_PATH).size(), 2u);
    // The token travels in the handshake target but no captured log record may contain it.
    EXPECT_FALSE(any_record_contains(capture, "second-token"));
}

TEST_F(BrokerLinkTest, OnePongBetweenPingsStartsTheCountAgain) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    cloud.broker_answers_pings(false);
    log::Capture capture;
    start(settings());
    auto link = cloud.wait_for_broker(10s);
    ASSERT_TRUE(link);
    // After two silent pings the count sits two short of dropping the link.
    ASSERT_EQ(link->wait_for_frames(FrameKind::Ping, 2, 5s).size(), 2u);
    link->answer_pings(true);  // the third ping gets its pong, perhaps the fourth too
    // By the fourth ping at least one pong has been read, so the count restarted partway.
    ASSERT_EQ(link->wait_for_frames(FrameKind::Ping, 4, 5s).size(), 4u);
    link->answer_pings(false);
    // With pongs off again the limit is reached after four more silent pings; waiting for that
    // line bounds the test.
    ASSERT_TRUE(capture.wait_for("INFO: Maximum pings of 3 lost", 10s));
    // Without a reset the fourth ping would have dropped the link.
    EXPECT_GT(pings_of(*link), 4u);
}

TEST_F(BrokerLinkTest, AnyFrameReadBetweenPingsStartsTheCountAgain) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    cloud.broker_answers_pings(false);
    // Four frames of different kinds, none of them an answer to the agent's own ping; each case
    // gets its own link because the previous one is dropped once its pings run out.
    struct Case {
        std::string name;
        std::function<void(FakeWsPeer&)> send;
    } cases[] = {
        {"a ping", [](FakeWsPeer& peer) { peer.send_ping("p"); }},
        {"a binary frame", [](FakeWsPeer& peer) { peer.send_binary("b"); }},
        {"a text frame that is no envelope", [](FakeWsPeer& peer) { peer.send_text("t"); }},
        {"an unasked pong", [](FakeWsPeer& peer) { peer.send_pong(); }},
    };
    start(settings());
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The nth handshake is this case's link: the earlier links have all been dropped and
        // redialled.
        auto link = cloud.wait_for_broker(10s, ++nth);
        ASSERT_TRUE(link);
        // Two unanswered pings first, so without a reset two more would end the link at four.
        ASSERT_EQ(link->wait_for_frames(FrameKind::Ping, 2, 5s).size(), 2u);
        c.send(*link);
        // The link goes once four pings in a row have had no frame between them.
        link->wait_for_frames(FrameKind::Ping, 100, 20s);
        EXPECT_FALSE(link->connected());
        // More than four pings on this link shows the one frame restarted the count before the
        // link went.
        EXPECT_GT(pings_of(*link), 4u);
    }
}

TEST_F(BrokerLinkTest, ABurstOfCommandsAtTheRealPaceIsAllHandledAndAcknowledgedInOrderOnOneLink) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    log::Capture capture;
    // The production pauses: about one frame is read per 2-second connect cycle, while a
    // ping goes out every cycle and its pong queues behind the commands.
    start({.broker_base_url = cloud.broker_base_url(), .api = device.settings});
    auto link = cloud.wait_for_broker(10s);
    ASSERT_TRUE(link);
    // Twelve commands at about 2.1 seconds each take roughly 25 seconds, well inside the 90-second
    // wait below.
    constexpr int commands = 12;
    std::vector<std::string> expected_acks, expected_messages;
    for (int i = 1; i <= commands; ++i) {
        auto message = R"({"type":"request:n)" + std::to_string(i) + R"("})";
        // Ids m1 to m12 and types request:n1 to request:n12 make both the acknowledgement order
        // and the dispatch order checkable exactly.
        link->send_text(envelope("m" + std::to_string(i), message));
        expected_acks.push_back(ack("m" + std::to_string(i)));
        expected_messages.push_back(message);
    }
    // About 2.1 seconds a command; generous for a loaded machine.
    ASSERT_TRUE(link->wait_for_frame([&](const Frame& f) { return f.data == expected_acks.back(); }, 90s));
    // The acknowledgements are the only text frames the agent sends, so the whole text list must
    // equal them in order.
    EXPECT_EQ(texts_of(*link), expected_acks);
    EXPECT_EQ(dispatch.messages(), expected_messages);
    EXPECT_TRUE(link->connected());
    // A single handshake and no ping-limit line show that the pongs queued behind the commands
    // never cost the link.
    EXPECT_EQ(cloud.broker_handshake_targets().size(), 1u);
    EXPECT_FALSE(capture.contains("INFO: Maximum pings of 3 lost"));
}

TEST_F(BrokerLinkTest, MessagesAreUnwrappedDispatchedAndAcknowledgedByTheirRules) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    log::Capture capture;
    // About one frame is read per connect cycle, so pongs queued behind these frames come
    // late: pings as far apart as in production keep the link meanwhile.
    auto link_settings = settings();
    link_settings.ping_pause = 2s;
    start(link_settings);
    auto link = cloud.wait_for_broker(10s);
    ASSERT_TRUE(link);

    const std::string start_program = R"({"type":"request:start-program","data":{"programId":"p"}})";
    const std::string unknown = R"({"type":"request:dance"})";
    // Each frame with what the dispatch receives from it: an envelope without a messageId, with an
    // unpadded payload, or whose payload bytes are not UTF-8 is dropped, extra fields are ignored,
    // and any decoded text is passed on, JSON or not.
    struct Case {
        std::string frame;
        std::optional<std::string> dispatched;  // the payload the dispatch got
    } cases[] = {
        {R"({"messageId":"m-extra","extra":[1],"payload":")" + base64::encode_standard(start_program) + R"("})",
         start_program},
        {R"({"payload":")" + base64::encode_standard(start_program) + R"("})", std::nullopt},
        {R"({"messageId":"m-unpadded","payload":"eyJ0eXBlIjoieHkifQ"})", std::nullopt},
        {envelope("m-bytes", "\xc3\x28"), std::nullopt},
        {envelope("m-remove", R"({"type":"request:remove-program","data":{"programId":"p"}})"),
         R"({"type":"request:remove-program","data":{"programId":"p"}})"},
        {envelope("m-array", R"([{"type":"request:program-overview"}])"), R"([{"type":"request:program-overview"}])"},
        {envelope("m-number", R"({"type":7})"), R"({"type":7})"},
        {envelope("m-not-json", "type: x"), "type: x"},
        {envelope("m-unknown", unknown), unknown},
        {"not an envelope", std::nullopt},
    };
    std::vector<std::string> expected_dispatch;
    for (const auto& c : cases) {
        link->send_text(c.frame);
        if (c.dispatched) expected_dispatch.push_back(*c.dispatched);
    }
    // A binary frame holding a valid envelope is neither dispatched nor acknowledged.
    link->send_binary(envelope("m-binary", unknown));
    // m-last goes out after every other frame, so its acknowledgement means all earlier frames
    // have been read.
    link->send_text(envelope("m-last", unknown));
    expected_dispatch.push_back(unknown);

    ASSERT_TRUE(link->wait_for_frame([](const Frame& f) { return f.data == ack("m-last"); }, 20s));
    EXPECT_EQ(dispatch.messages(), expected_dispatch);
    // Of the seven dispatched payloads only m-extra, m-unknown and m-last are acknowledged.
    EXPECT_EQ(texts_of(*link), (std::vector<std::string>{ack("m-extra"), ack("m-unknown"), ack("m-last")}));
    auto decode_lines = records_starting(capture, "INFO: Unable to decode JSON");
    // Exactly two frames are logged as undecodable JSON; the base64 and UTF-8 failures get their
    // own error lines instead.
    EXPECT_EQ(decode_lines.size(), 2u);
    auto errors = records_starting(capture, "INFO: Error: ");
    ASSERT_EQ(errors.size(), 2u);
    // The unpadded payload fails base64 decoding, and the m-bytes payload decodes to bytes that
    // fail UTF-8 conversion, in the order they were sent.
    EXPECT_TRUE(errors[0].starts_with("INFO: Error: Message envelope base64 decode error: ")) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("INFO: Error: Could not convert decoded bytes to utf8: ")) << errors[1];
    // The line follows the send, so the last one may come just after its frame.
    for (int i = 0; i < 200 && records_starting(capture, "INFO: Sent ACK for message").size() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(records_starting(capture, "INFO: Sent ACK for message").size(), 3u);
}

TEST_F(BrokerLinkTest, AHandlerKeepsTheCommandSideUntilItsAcknowledgementIsSent) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    start(settings());
    auto link = cloud.wait_for_broker(10s);
    ASSERT_TRUE(link);

    // While held, the dispatch hook blocks inside the first handler, which keeps the mode cell
    // locked.
    dispatch.hold(true);
    link->send_text(envelope("m1", R"({"type":"first"})"));
    link->send_text(envelope("m2", R"({"type":"second"})"));
    // A count of one means m1's handler has started and is now blocked.
    ASSERT_TRUE(dispatch.wait_for_count(1, 10s));

    // While the first handler runs, the mode cannot be taken and the second message waits.
    std::atomic<bool> mode_taken = false;
    // Locks the shared mode cell from another thread; the lock is only granted once the held
    // handler gives the mode up.
    std::thread taker([&] {
        run_async([](runtime::Shared<ConnectionMode> cell, std::atomic<bool>& taken) -> net::awaitable<void> {
            auto guard = co_await cell->lock();
            taken = true;
        }(mode, mode_taken));
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(mode_taken);
    EXPECT_EQ(dispatch.messages().size(), 1u);
    // No acknowledgement yet, because m1's ack is sent only after its handler returns.
    EXPECT_TRUE(texts_of(*link).empty());

    dispatch.hold(false);
    // Joining after the release shows the taker was only waiting and got the mode in the end.
    taker.join();
    EXPECT_TRUE(mode_taken);
    ASSERT_TRUE(link->wait_for_frame([](const Frame& f) { return f.data == ack("m2"); }, 10s));
    EXPECT_EQ(texts_of(*link), (std::vector<std::string>{ack("m1"), ack("m2")}));
    EXPECT_EQ(dispatch.messages(),
              (std::vector<std::string>{R"({"type":"first"})", R"({"type":"second"})"}));
}

TEST_F(BrokerLinkTest, GoingAutonomousLeavesTheLinkIdleAndOpenUntilTheAgentIsBackOnline) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    start(settings());
    auto link = cloud.wait_for_broker(10s);
    ASSERT_TRUE(link);
    // One ping shows the link is up and pinging before the mode changes.
    ASSERT_EQ(link->wait_for_frames(FrameKind::Ping, 1, 5s).size(), 1u);

    set_mode(ConnectionMode::Autonomous);
    auto pings = pings_of(*link);
    link->send_text(envelope("m1", R"({"type":"x"})"));
    std::this_thread::sleep_for(500ms);  // five ping periods
    // While Autonomous, no ping went out and m1 stayed unread and undispatched, yet the link stays
    // open.
    EXPECT_EQ(pings_of(*link), pings);
    EXPECT_TRUE(dispatch.messages().empty());
    EXPECT_TRUE(link->connected());

    set_mode(ConnectionMode::Online);
    // Back Online, the queued m1 is read and acknowledged on the same link and pinging resumes; a
    // single handshake shows no reconnect happened.
    ASSERT_TRUE(link->wait_for_frame([](const Frame& f) { return f.data == ack("m1"); }, 10s));
    ASSERT_EQ(link->wait_for_frames(FrameKind::Ping, pings + 1, 5s).size(), pings + 1);
    EXPECT_EQ(cloud.broker_handshake_targets().size(), 1u);
}

TEST_F(BrokerLinkTest, AFailedAttemptIsLoggedWithoutItsTokenAndTriedAgain) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "very-secret-token")});
    // Three ways an attempt fails: the login is refused, the broker port refuses the handshake, or
    // the URL has no host; each expects its own error line and a repeated login.
    struct Case {
        std::string name;
        std::optional<Reply> login;
        std::string broker_base_url;
        std::string line;
    } cases[] = {
        {"refused login", Reply{.status = 401, .body = R"({"message":"no"})"}, cloud.broker_base_url(),
         "ERROR: Cannot connect to API to open command and control link."},
        {"handshake on a closed port", std::nullopt, "wss://localhost:1",
         "ERROR: Could not create web socket connection: "},
        {"a URL without a host", std::nullopt, "wss://", "ERROR: Could not create web socket connection: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the refused case overrides the next login; the others keep the token reply set
        // above.
        if (c.login) cloud.reply_once("POST", LOGIN_PATH, *c.login);
        // Each case starts from an empty command socket.
        command_socket = runtime::make_shared_cell(std::optional<platform::WebSocketConnection>{});
        auto link_settings = settings();
        link_settings.broker_base_url = c.broker_base_url;
        log::Capture capture;
        // Counting logins before start lets the wait require two more: the failed attempt and the
        // retry after it.
        auto logins = cloud.requests("POST", LOGIN_PATH).size();
        start(link_settings);
        ASSERT_TRUE(cloud.wait_for_request("POST", LOGIN_PATH, 10s, logins + 2));  // tried again
        stop();
        auto lines = records_starting(capture, c.line);
        ASSERT_FALSE(lines.empty());
        EXPECT_FALSE(any_record_contains(capture, "very-secret-token")) << lines.front();
    }
}

// On a link with nothing to read the receive task does not wake at all (a turn every few
// milliseconds would be tens of wakes a second); a frame from the broker is read at once.
TEST_F(BrokerLinkTest, TheReceiveTaskSleepsUntilTheBrokerSendsAFrame) {
    cloud.reply("POST", LOGIN_PATH, Reply{.body = login_reply("c", "t")});
    WakeCounter counter;
    // Opens the link on the counter's own runtime and stores it in the shared command socket,
    // where receive_task reads from it.
    auto linked = counter.run([&]() -> net::awaitable<bool> {
        auto link = co_await parts::cc::cc_handler::create_web_socket_client("c", "t", cloud.broker_base_url());
        EXPECT_TRUE(link) << link.error();
        if (!link) co_return false;
        (co_await command_socket->lock())->emplace(std::move(link).value());
        co_return true;
    }());
    ASSERT_TRUE(linked);
    net::co_spawn(counter.io(),
                  parts::cc::cc_handler::receive_task(mode, command_socket, dispatch.hook(), lost_pings, settings()),
                  net::detached);
    auto peer = cloud.wait_for_broker(10s);
    EXPECT_TRUE(peer);
    if (peer) {
        // An idle second must cause fewer than ten wakes of that runtime.
        EXPECT_LT(counter.wakes_in(1s), 10u);

        peer->send_text(envelope("m1", R"({"type":"request:n1"})"));
        EXPECT_TRUE(dispatch.wait_for_count(1, 5s));
        // The same sleeping task still reads, dispatches and acknowledges a frame as soon as it
        // arrives.
        EXPECT_TRUE(peer->wait_for_frame([](const Frame& f) { return f.data == ack("m1"); }, 5s));
    }
    // The link goes before the runtime it lives on.
    counter.run([&]() -> net::awaitable<void> { (co_await command_socket->lock())->reset(); }());
}
