// The device-screen service over real HTTP/1.1 and h2c connections.

#include "integration/web_server/raw_client.hpp"
#include "integration/web_server/web_server_fixture.hpp"
#include "support/run_awaitable.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>

#include <future>

namespace tolvik::test {
namespace {

using namespace std::chrono_literals;
using web_server::ConnectionMode;

// The engine path that the fake engine answers in these tests; what `/apps` returns depends on the
// reply registered for it.
const std::string LIST = "/v1.43/containers/json";

// Reads a file from the web UI sources, so expected bodies are the exact bytes on disk.
std::string ui_file(const std::string& relative) {
    return read_file(std::string(BRENVIK_SOURCE_DIR) + "/web/ui/" + relative);
}

class WebServerRoutesTest : public WebServerTest, public testing::WithParamInterface<Protocol> {};

TEST_P(WebServerRoutesTest, EveryRouteAnswersWithItsStatusTypeAndBody) {
    // One container whose labels produce the single app in `apps` below. Its visibility label, the
    // string "true", shows up there as the boolean true.
    engine.reply("GET", LIST,
                 FakeReply::json(200, nlohmann::json::parse(R"([{"Names":["/p1"],"Labels":{
                     "zqv.app.appUrl":"http://127.0.0.1:8080","zqv.app.isVisible":"true",
                     "zqv.app.appName":"Kiosk","zqv.app.appIcon":"kiosk.png"}}])")));
    start_server();
    // The expected body is compared as exact text, so key order and spacing matter.
    const std::string apps =
        R"({"apps":{"deviceName":"Screen 1","list":[{"appIcon":"kiosk.png","appUrl":"http://127.0.0.1:8080","isVisible":true,"name":"Kiosk"}]}})";
    struct Case {
        std::string path;
        std::vector<std::string> extra;
        int status;
        std::optional<std::string> content_type;
        std::string body;
    };
    // Each row gives a path, extra client arguments, the expected status, the expected content
    // type (nullopt means no such header), and the exact body. Points worth noting: "/state"
    // answers any method; "/apps" ignores query and method; "/" serves index.html without a
    // content type; "/index.html/" and a doubled or "./" segment inside assets are still served; a
    // leading "//" or "/./", "..", a percent escape, "/State" and "/apps/" all give 404. The asset
    // "bg-7a158861.png" is compared with bg.png.
    const Case cases[] = {
        {"/state", {}, 200, std::nullopt, R"({"state":"offline"})"},
        {"/state", {"-X", "POST", "--data", "ignored"}, 200, std::nullopt, R"({"state":"offline"})"},
        {"/state", {"-X", "DELETE"}, 200, std::nullopt, R"({"state":"offline"})"},
        {"/apps", {}, 200, "application/json", apps},
        {"/apps?x=1", {"-X", "PUT", "--data", "{}"}, 200, "application/json", apps},
        {"/apps", {"-I"}, 200, "application/json", ""},
        {"/", {}, 200, std::nullopt, ui_file("index.html")},
        {"/", {"-I"}, 200, std::nullopt, ""},
        {"/index.html", {}, 200, "text/html", ui_file("index.html")},
        {"/index.html/", {}, 200, "application/octet-stream", ui_file("index.html")},
        {"/assets//index-3b9d8aa6.js", {}, 200, "application/javascript", ui_file("assets/index-3b9d8aa6.js")},
        {"/assets/./index-3b9d8aa6.js", {}, 200, "application/javascript", ui_file("assets/index-3b9d8aa6.js")},
        {"/assets/bg-7a158861.png", {}, 200, "image/png", ui_file("bg.png")},
        {"/favicon.ico", {}, 200, "application/octet-stream", ui_file("favicon.ico")},
        {"/vite.svg", {}, 200, "application/octet-stream", ui_file("vite.svg")},
        {"/apps/", {}, 404, std::nullopt, "Not Found"},
        {"/State", {}, 404, std::nullopt, "Not Found"},
        {"//index.html", {}, 404, std::nullopt, "Not Found"},
        {"/./index.html", {}, 404, std::nullopt, "Not Found"},
        {"/assets/../index.html", {}, 404, std::nullopt, "Not Found"},
        {"/assets", {}, 404, std::nullopt, "Not Found"},
        {"/index%2Ehtml", {}, 404, std::nullopt, "Not Found"},
        {"/settings", {}, 404, std::nullopt, "Not Found"},
    };
    log::Capture capture;
    for (const auto& c : cases) {
        // GetParam selects HTTP/1.1 or h2c, so the instantiation below runs every row over both
        // protocols.
        const auto fetched = get(GetParam(), c.path, c.extra);
        // The path labels the row that failed.
        EXPECT_EQ(fetched.status, c.status) << c.path;
        EXPECT_EQ(fetched.header("content-type"), c.content_type) << c.path;
        EXPECT_EQ(fetched.body, c.body) << c.path;
    }
    // The log is only checked for these three 404 paths; the other 404 rows are not asserted on
    // either way.
    EXPECT_TRUE(capture.contains("ERROR: File not found: /apps/"));
    EXPECT_TRUE(capture.contains("ERROR: File not found: //index.html"));
    EXPECT_TRUE(capture.contains("ERROR: File not found: /index%2Ehtml"));
}

TEST_P(WebServerRoutesTest, AppsFailureIsA500WithTheFailureLogged) {
    // The engine's error message is expected to reach the log line checked below.
    engine.reply("GET", LIST, FakeReply::json(500, {{"message", "engine broke"}}));
    start_server();
    log::Capture capture;
    const auto fetched = get(GetParam(), "/apps");
    EXPECT_EQ(fetched.status, 500);
    EXPECT_EQ(fetched.header("content-type"), std::nullopt);
    // A plain-text 500 with no content type, whatever the engine said.
    EXPECT_EQ(fetched.body, "Failed to fetch app info");
    // On failure, prints every captured record.
    EXPECT_TRUE(capture.contains("ERROR: Failed to list containers: Docker responded with status code 500: engine broke"))
        << testing::PrintToString(capture.records());
}

// While a command-side task holds the connection mode, "/state" waits for it and nothing
// else does.
TEST_P(WebServerRoutesTest, StateWaitsForTheConnectionModeWhileOtherRepliesGoOutAtOnce) {
    engine.reply("GET", LIST, FakeReply::json(200, nlohmann::json::array()));
    start_server();
    // The held mode, Online, is what "/state" must report once the hold is released, in place of
    // the default "offline".
    hold_connection_mode(ConnectionMode::Online);

    // Runs on its own thread because `get` blocks until the answer arrives.
    auto state = std::async(std::launch::async, [&] { return get(GetParam(), "/state"); });
    // These must complete while the mode is still held.
    EXPECT_EQ(get(GetParam(), "/apps").status, 200);
    EXPECT_EQ(get(GetParam(), "/index.html").status, 200);
    // Shows only that "/state" was still waiting after 300 ms, not that it would wait forever.
    EXPECT_EQ(state.wait_for(300ms), std::future_status::timeout) << "/state went past the held lock";

    release_connection_mode();
    // Once released, "/state" must answer within 10 s.
    ASSERT_EQ(state.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(state.get().body, R"({"state":"online"})");
}

// The name generator suffixes each test with Http1 or H2c.
INSTANTIATE_TEST_SUITE_P(BothProtocols, WebServerRoutesTest, testing::Values(Protocol::Http1, Protocol::Http2),
                         [](const auto& info) { return info.param == Protocol::Http1 ? "Http1" : "H2c"; });

using WebServerConnectionTest = WebServerTest;

// All four requests share one TCP stream, so a connection closed after any answer would make a
// later write or read fail.
TEST_F(WebServerConnectionTest, Http1KeepsTheConnectionForTheNextRequestAndAnswersAsteriskWith404) {
    start_server();
    log::Capture capture;
    namespace beast = boost::beast;
    namespace http = beast::http;
    net::io_context client;
    beast::tcp_stream stream(client);
    stream.connect({net::ip::address_v4::loopback(), port});
    // Shared across reads because bytes read past one response belong to the next.
    beast::flat_buffer buffer;
    // The OPTIONS "*" request gets the file-not-found 404 and is logged; the absolute-form target
    // with a query is still routed as "/state".
    const std::pair<http::verb, std::string> requests[] = {
        {http::verb::get, "/state"}, {http::verb::options, "*"}, {http::verb::head, "/index.html"},
        {http::verb::get, "http://device/state?x=1"}};
    std::vector<std::pair<unsigned, std::string>> answers;
    for (const auto& [verb, target] : requests) {
        // 11 is Beast's encoding of HTTP/1.1.
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "device");
        http::write(stream, request);
        http::response_parser<http::string_body> parser;
        // A HEAD answer carries Content-Length without a body. Without `skip`, the parser would
        // wait for body bytes that never arrive.
        parser.skip(verb == http::verb::head);
        http::read(stream, buffer, parser);
        answers.emplace_back(parser.get().result_int(), parser.get().body());
        // The HEAD answer announces the size of the file it would have sent.
        if (verb == http::verb::head) { EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(ui_file("index.html").size())); }
    }
    EXPECT_EQ(answers, (std::vector<std::pair<unsigned, std::string>>{
                           {200, R"({"state":"offline"})"}, {404, "Not Found"}, {200, ""}, {200, R"({"state":"offline"})"}}));
    EXPECT_TRUE(capture.contains("ERROR: File not found: *"));
}

// Raw frames, so that the streams provably share one connection: a stream that waits for
// the connection mode holds up no other stream.
TEST_F(WebServerConnectionTest, H2cAnswersStreamsOfOneConnectionIndependently) {
    start_server();
    // Holding the mode keeps stream 1 ("/state") waiting.
    hold_connection_mode(ConnectionMode::Autonomous);

    RawClient client(port);
    // Sends the preface, an empty SETTINGS frame on stream 0, and three requests on client streams
    // 1, 3 and 5, all in one write.
    client.send(h2::PREFACE + h2::frame(h2::SETTINGS, 0, 0, "") + h2::request(1, "/state") +
                h2::request(3, "/index.html") + h2::request(5, "/nothing"));

    // Reads frames until `count` streams have ended; the ended streams in order.
    auto ended_streams = [&](std::size_t count) {
        std::vector<std::uint32_t> ended;
        while (ended.size() < count) {
            const auto frame = h2::read_frame(client, std::chrono::seconds(30));
            // Stops early when no frame comes back, so the comparisons below fail with fewer
            // streams instead of hanging.
            if (!frame) break;
            // Only frames that end a stream count, recorded by stream id.
            if (frame->ends_stream()) ended.push_back(frame->stream);
        }
        return ended;
    };
    // Streams 3 and 5 end, in that order, while stream 1 is still held.
    EXPECT_EQ(ended_streams(2), (std::vector<std::uint32_t>{3, 5}));
    release_connection_mode();
    // Stream 1 ends only after the release.
    EXPECT_EQ(ended_streams(1), (std::vector<std::uint32_t>{1}));
}

TEST_F(WebServerConnectionTest, TakenAddressIsLoggedAndEndsTheServerTask) {
    // Binding and listening on the port first makes the server's bind fail.
    net::ip::tcp::acceptor taken(io, {net::ip::address_v4::loopback(), port});
    taken.listen();
    log::Capture capture;
    // Built directly rather than through `start_server`, so the bind failure can be observed.
    const web_server::WebServer server({net::ip::address_v4::loopback(), port}, connection_mode,
                                       dir / "config/default.yml");
    // Returns because `start` ends on the bind error instead of serving.
    run_awaitable(server.start());
    // The failure must be the only record in the log.
    EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: error binding to 127.0.0.1:" + std::to_string(port) +
                                                          ": Address already in use"});
}

}  // namespace
}  // namespace tolvik::test
