// What the device-screen service does with clients that send too much, too little, too
// slowly or too many connections: it answers from the head, drops bodies, closes what waits
// too long and makes room for new clients.

#include "integration/web_server/raw_client.hpp"
#include "integration/web_server/web_server_fixture.hpp"

#include <gmock/gmock.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

namespace tolvik::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using web_server::ConnectionMode;

const std::string STATE_REPLY_BODY = R"({"state":"offline"})";

// Limits short enough for a test to see them pass, far enough apart to tell them apart.
const web_server::Limits SHORT_LIMITS{.head_time = 1s, .idle_time = 2s};


// What a load tool reports: the requests it made, those answered 2xx, and its own output.
struct Load {
    std::size_t asked = 0;
    std::size_t answered_2xx = 0;
    std::string output;
};

std::string run_and_read(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);
    return output;
}

// The number after `label` in `output`, or 0 when the label is not there.
std::size_t number_after(const std::string& output, const std::string& label) {
    const auto at = output.find(label);
    return at == std::string::npos ? 0 : std::strtoul(output.c_str() + at + label.size(), nullptr, 10);
}

// The number before `label` ("3904 2xx"), or 0 when the label is not there.
std::size_t number_before(const std::string& output, const std::string& label) {
    const auto at = output.find(label);
    if (at == std::string::npos) return 0;
    auto begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(output[begin - 1]))) --begin;
    return std::strtoul(output.substr(begin, at - begin).c_str(), nullptr, 10);
}

// h2load over h2c with prior knowledge: `clients` connections with `streams` requests at
// once on each, which it opens before it has seen the server's settings.
Load h2load(unsigned short port, const std::string& path, int requests, int clients, int streams) {
    const auto output = run_and_read("h2load -n " + std::to_string(requests) + " -c " + std::to_string(clients) +
                                     " -m " + std::to_string(streams) + " http://127.0.0.1:" + std::to_string(port) + path);
    return {std::size_t(requests), number_before(output, " 2xx"), output};
}

// ab with keep-alive over HTTP/1.x: `clients` connections, one request at a time on each.
Load ab(unsigned short port, const std::string& path, int requests, int clients) {
    const auto output = run_and_read("ab -k -c " + std::to_string(clients) + " -n " + std::to_string(requests) +
                                     " http://127.0.0.1:" + std::to_string(port) + path);
    const auto complete = number_after(output, "Complete requests:");
    const auto failed = number_after(output, "Failed requests:");
    const auto other = number_after(output, "Non-2xx responses:");
    return {std::size_t(requests), complete >= failed + other ? complete - failed - other : 0, output};
}

class WebServerLimitsTest : public WebServerTest {
protected:
    // Whether every place of the answers that wait is taken: "/apps" is turned away at once
    // then (and otherwise fails at once, on an engine that has no list for it).
    bool waiting_answers_full() const { return get(Protocol::Http1, "/apps").status == 503; }
};

// A client that keeps within what its protocol lets it assume is served in full: h2c
// clients with 32 streams each (HTTP/2 lets a client open 100 before it has seen the
// settings), HTTP/1.1 clients with keep-alive, on the page and on the state while the mode is
// free, as it is while the agent is autonomous.
TEST_F(WebServerLimitsTest, ClientsWithinWhatTheirProtocolLetsThemAssumeAreServedInFull) {
    start_server();
    for (const std::string path : {"/", "/state"}) {
        for (const auto& load : {h2load(port, path, 4000, 4, 32), ab(port, path, 4000, 60)}) {
            EXPECT_EQ(load.answered_2xx, load.asked) << path << ":\n" << load.output;
        }
    }
}

// The reply goes out once the head is in, whatever the body's size, and the body only
// decides where the next request begins.
TEST_F(WebServerLimitsTest, Http1AnswersFromTheHeadAndDiscardsTheBody) {
    start_server();
    const std::string half(1024 * 1024, 'x');
    RawClient client(port);
    client.send("POST /state HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(2 * half.size()) + "\r\n\r\n");
    client.send(half);
    EXPECT_THAT(client.read_until(STATE_REPLY_BODY, 20s), StartsWith("HTTP/1.1 200 OK")) << "no reply before the body";

    client.send(half);
    client.send("PUT /state HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_THAT(client.read_until(STATE_REPLY_BODY, 20s), StartsWith("HTTP/1.1 200 OK"));
    client.send("GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n");
    EXPECT_THAT(client.read_until("</html>", 20s), StartsWith("HTTP/1.1 200 OK"));
}

TEST_F(WebServerLimitsTest, Http1RefusesMalformedAndOversizedHeadsAndCloses) {
    start_server();
    const std::pair<std::string, std::string> cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /state HTTP/1.1\r\nHost: d\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /state HTTP/1.1\r\nHost: d\r\nContent-Length: many\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /state HTTP/9.9\r\nHost: d\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /state HTTP/1.1\r\nHost: d\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& [request, status] : cases) {
        RawClient client(port);
        client.send(request);
        EXPECT_THAT(client.read_until("\r\n\r\n", 20s), StartsWith(status)) << request.substr(0, 40);
        EXPECT_TRUE(client.wait_for_close(20s)) << request.substr(0, 40);
    }
}

TEST_F(WebServerLimitsTest, Http1SendsContinueBeforeTheBodyIsSent) {
    start_server();
    RawClient client(port);
    client.send("POST /state HTTP/1.1\r\nHost: d\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n", 20s), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    EXPECT_THAT(client.read_until(STATE_REPLY_BODY, 20s), StartsWith("HTTP/1.1 200 OK"));
    client.send("GET /state HTTP/1.1\r\nHost: d\r\n\r\n");
    EXPECT_THAT(client.read_until(STATE_REPLY_BODY, 20s), StartsWith("HTTP/1.1 200 OK"));
}

// A connection that says nothing, one that stops half-way through a head, a keep-alive
// connection after its reply and an h2c connection without streams are each closed once
// their limit has passed, not before.
TEST_F(WebServerLimitsTest, WaitingConnectionsAreClosedWhenTheirLimitPasses) {
    start_server(SHORT_LIMITS);
    RawClient silent(port);
    RawClient half_head(port);
    half_head.send("GET /state HTTP/1.1\r\nHost:");
    RawClient kept_alive(port);
    kept_alive.send("GET /state HTTP/1.1\r\nHost: d\r\n\r\n");
    ASSERT_THAT(kept_alive.read_until(STATE_REPLY_BODY, 20s), HasSubstr(STATE_REPLY_BODY));
    const auto answered = RawClient::clock::now();
    RawClient h2c(port);
    h2c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));

    // Timers may fire late on a loaded machine, never early; a little slack for the clocks.
    const auto slack = 500ms;
    const auto silent_closed = silent.wait_for_close(30s);
    ASSERT_TRUE(silent_closed) << "a silent connection stays open";
    EXPECT_GE(*silent_closed, SHORT_LIMITS.head_time - slack);
    const auto half_closed = half_head.wait_for_close(30s);
    ASSERT_TRUE(half_closed) << "a half-sent head stays open";
    EXPECT_GE(*half_closed, SHORT_LIMITS.head_time - slack);
    const auto kept_closed = kept_alive.wait_for_close(30s);
    ASSERT_TRUE(kept_closed) << "an idle keep-alive connection stays open";
    EXPECT_GE(kept_alive.connected() + *kept_closed - answered, SHORT_LIMITS.idle_time - slack);
    const auto h2c_closed = h2c.wait_for_close(30s);
    ASSERT_TRUE(h2c_closed) << "an h2c connection without streams stays open";
    EXPECT_GE(*h2c_closed, SHORT_LIMITS.idle_time - slack);
}

// The limits are for waiting on the client: a reply that waits for the connection mode,
// longer than any of them, still goes out.
TEST_F(WebServerLimitsTest, ReplyThatWaitsForTheConnectionModeOutlastsTheLimits) {
    start_server(SHORT_LIMITS);
    hold_connection_mode(ConnectionMode::Online);
    auto http1 = std::async(std::launch::async, [&] { return get(Protocol::Http1, "/state"); });
    auto h2c = std::async(std::launch::async, [&] { return get(Protocol::Http2, "/state"); });
    std::this_thread::sleep_for(SHORT_LIMITS.idle_time + 2s);
    release_connection_mode();
    EXPECT_EQ(http1.get().body, R"({"state":"online"})");
    EXPECT_EQ(h2c.get().body, R"({"state":"online"})");
}

// A full server closes the connection idle the longest to serve a new client. The server's
// start-up probe may still hold a place for a moment, so the newcomer may have to come twice.
TEST_F(WebServerLimitsTest, FullServerMakesRoomByClosingTheLongestIdleConnection) {
    start_server({.max_connections = 3});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        idle.back()->send("GET /state HTTP/1.1\r\nHost: d\r\n\r\n");
        ASSERT_THAT(idle.back()->read_until(STATE_REPLY_BODY, 20s), HasSubstr(STATE_REPLY_BODY));
    }
    for (int attempt = 0; attempt < 3 && !idle[0]->wait_for_close(500ms); ++attempt) {
        EXPECT_EQ(get(Protocol::Http1, "/state").body, STATE_REPLY_BODY);
    }
    EXPECT_TRUE(idle[0]->wait_for_close(20s)) << "the oldest idle connection was kept";
    EXPECT_FALSE(idle[2]->wait_for_close(200ms)) << "the newest idle connection was closed";
}

// A request head beyond the limit is answered 431 on both protocols: an h2c connection with
// all its streams open holds at most that much of each request.
TEST_F(WebServerLimitsTest, RequestHeadBeyondTheLimitIsAnswered431OnBothProtocols) {
    start_server();
    const std::string within(web_server::MAX_REQUEST_HEAD / 2, 'a');
    const std::string beyond(web_server::MAX_REQUEST_HEAD + 1024, 'a');
    for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
        EXPECT_EQ(get(protocol, "/state", {"-H", "X-Big: " + within}).status, 200) << protocol_name(protocol);
        const auto refused = get(protocol, "/state", {"-H", "X-Big: " + beyond});
        EXPECT_EQ(refused.status, 431) << protocol_name(protocol);
        EXPECT_EQ(refused.body, "Request Header Fields Too Large") << protocol_name(protocol);
    }
}

// When every place is taken by a connection with a reply under way, a newcomer is closed at
// once. Places still held by idle connections (the start-up probe) go first.
TEST_F(WebServerLimitsTest, FullServerClosesNewcomersWhileEveryReplyIsUnderWay) {
    start_server({.max_connections = 3});
    // Three "/apps" replies held up by an engine that does not finish its list.
    auto list = engine.stream("GET", "/v1.43/containers/json");
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<RawClient>(port));
        waiting.back()->send("GET /apps HTTP/1.1\r\nHost: d\r\n\r\n");
    }
    for (int attempt = 0; attempt < 400 && engine.requests_to("GET", "/v1.43/containers/json").size() < 3; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(engine.requests_to("GET", "/v1.43/containers/json").size(), 3u);
    bool turned_away = false;
    for (int attempt = 0; attempt < 5 && !turned_away; ++attempt) {
        RawClient newcomer(port);
        newcomer.send("GET /state HTTP/1.1\r\nHost: d\r\n\r\n");
        turned_away = newcomer.read_until("\r\n\r\n", 20s).empty() && newcomer.wait_for_close(0ms);
    }
    EXPECT_TRUE(turned_away) << "a connection beyond the cap was served";
    for (auto& client : waiting) EXPECT_FALSE(client->wait_for_close(200ms)) << "a connection with a reply under way went";
    list->end();
}

// A client that opens more streams than the server's settings allow, before it has
// acknowledged them, has the extra streams refused; those within the limit are answered. The
// settings also name the bound on a request's head.
TEST_F(WebServerLimitsTest, H2cStreamsBeyondTheAdvertisedLimitAreRefused) {
    start_server({.max_answers = web_server::MAX_CONCURRENT_STREAMS});
    hold_connection_mode(ConnectionMode::Autonomous);
    const std::uint32_t opened = web_server::MAX_CONCURRENT_STREAMS + 3;
    std::string requests;
    for (std::uint32_t i = 0; i < opened; ++i) requests += h2::request(1 + 2 * i, "/state");
    RawClient client(port);
    client.send(h2::PREFACE + h2::frame(h2::SETTINGS, 0, 0, "") + requests);

    std::optional<std::uint32_t> advertised;
    std::optional<std::uint32_t> head_limit;
    std::vector<std::uint32_t> refused;
    while (refused.size() < 3) {
        const auto frame = h2::read_frame(client, 20s);
        ASSERT_TRUE(frame) << "the server sent " << refused.size() << " refusals";
        if (frame->type == h2::SETTINGS && !(frame->flags & 1)) {
            for (std::size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
                if (frame->payload[at] == 0 && frame->payload[at + 1] == 3) advertised = h2::read_u32(frame->payload.substr(at + 2));
                if (frame->payload[at] == 0 && frame->payload[at + 1] == 6) head_limit = h2::read_u32(frame->payload.substr(at + 2));
            }
        }
        if (frame->type == h2::RST_STREAM && h2::read_u32(frame->payload) == h2::REFUSED_STREAM) {
            refused.push_back(frame->stream);
        }
        EXPECT_FALSE(frame->ends_stream()) << "stream " << frame->stream << " was answered while the mode is held";
    }
    EXPECT_EQ(advertised, web_server::MAX_CONCURRENT_STREAMS);
    EXPECT_EQ(head_limit, web_server::MAX_REQUEST_HEAD);
    const std::uint32_t last = 2 * opened - 1;
    EXPECT_EQ(refused, (std::vector<std::uint32_t>{last - 4, last - 2, last}));

    release_connection_mode();
    std::size_t answered = 0;
    while (answered < web_server::MAX_CONCURRENT_STREAMS) {
        const auto frame = h2::read_frame(client, 20s);
        ASSERT_TRUE(frame) << answered << " streams answered";
        if (frame->ends_stream()) ++answered;
    }
}

// One budget of answers that wait, for both protocols: with every place held by "/state"
// answers that wait for the connection mode, a further one, or an "/apps", is answered 503 at
// once. Answers from memory take no place: the page and its files, even 128 at once on one
// connection, are served in full meanwhile.
TEST_F(WebServerLimitsTest, AnswersThatWaitBeyondTheBudgetGet503AtOnceWhileAnswersFromMemoryGoOn) {
    start_server({.max_answers = 3});
    hold_connection_mode(ConnectionMode::Online);
    const Protocol protocols[] = {Protocol::Http1, Protocol::Http2, Protocol::Http1};
    const auto ask_state = [this](Protocol protocol) {
        return std::async(std::launch::async, [this, protocol] { return get(protocol, "/state"); });
    };
    std::vector<std::future<Fetched>> held;
    for (auto protocol : protocols) held.push_back(ask_state(protocol));
    // The probe holds a place for a moment itself, so a "/state" that came meanwhile was
    // turned away: it asks again. Once a probe is over only these three can hold places.
    bool full = false;
    for (int attempt = 0; attempt < 200 && !full; ++attempt) {
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i].wait_for(0s) != std::future_status::ready) continue;
            EXPECT_EQ(held[i].get().status, 503);
            held[i] = ask_state(protocols[i]);
        }
        full = waiting_answers_full();
        if (!full) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(full) << "the budget never filled";
    for (auto protocol : {Protocol::Http1, Protocol::Http2}) {
        for (const std::string path : {"/state", "/apps"}) {
            const auto asked = std::chrono::steady_clock::now();
            const auto busy = get(protocol, path);
            EXPECT_EQ(busy.status, 503) << protocol_name(protocol) << " " << path;
            EXPECT_EQ(busy.body, "Service Unavailable");
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
        }
        for (const std::string path : {"/", "/assets/index-3b9d8aa6.js"}) {
            EXPECT_EQ(get(protocol, path).status, 200) << protocol_name(protocol) << " " << path;
        }
    }
    for (const std::string path : {"/", "/assets/index-3b9d8aa6.js"}) {
        const auto burst = h2load(port, path, 128, 1, 128);
        EXPECT_EQ(burst.answered_2xx, burst.asked) << path << ":\n" << burst.output;
    }
    release_connection_mode();
    for (auto& state : held) EXPECT_EQ(state.get().body, R"({"state":"online"})");
    EXPECT_EQ(get(Protocol::Http2, "/state").body, R"({"state":"online"})") << "a place was not given back";
    EXPECT_FALSE(waiting_answers_full()) << "a place was not given back";
}

// An answer ends with its stream or its connection, and gives its place back then: with a
// budget of one, the next request is served while the connection mode is still held.
TEST_F(WebServerLimitsTest, AnswerIsCancelledWhenItsStreamOrConnectionEnds) {
    start_server({.max_answers = 1});
    hold_connection_mode(ConnectionMode::Online);
    struct Case {
        const char* name;
        std::string opening;
        std::function<void(RawClient&)> end;
    };
    const std::string h2_opening = h2::PREFACE + h2::frame(h2::SETTINGS, 0, 0, "") + h2::request(1, "/state");
    const Case cases[] = {
        {"h2c stream reset", h2_opening, [](RawClient& client) { client.send(h2::reset(1, h2::CANCEL)); }},
        {"h2c connection reset", h2_opening, [](RawClient& client) { client.reset(); }},
        {"HTTP/1.1 connection reset", "GET /state HTTP/1.1\r\nHost: d\r\n\r\n", [](RawClient& client) { client.reset(); }},
        {"HTTP/1.1 connection closed", "GET /state HTTP/1.1\r\nHost: d\r\n\r\n", [](RawClient& client) { client.close(); }},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        client.send(c.opening);
        bool taken = false;
        for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
            taken = waiting_answers_full();
            if (!taken) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(taken) << c.name << ": the answer never took its place";
        c.end(client);
        bool served = false;
        for (int attempt = 0; attempt < 200 && !served; ++attempt) {
            served = !waiting_answers_full();
            if (!served) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(served) << c.name << ": the answer kept its place";
    }
    release_connection_mode();
    EXPECT_EQ(get(Protocol::Http1, "/state").body, R"({"state":"online"})");
}

}  // namespace
}  // namespace tolvik::test
