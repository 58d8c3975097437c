/*
 * Integration tests that drive HttpClient against a local fake cloud, then check both what the
 * caller gets back and what the server or the test proxy received. Each test first clears every
 * proxy variable through NoProxyEnvironment, so the host's settings cannot route the traffic. Most
 * tests also hold a TrustTestCa so that the fake cloud's HTTPS certificate is accepted. The cases
 * cover header order and binary bodies, empty POST bodies, certificate refusal, proxy choice from
 * HTTP_PROXY, HTTPS_PROXY and NO_PROXY, time limits, cancellation, and header values that are
 * refused before anything is sent.
 */
#include "platform/http_client.hpp"

#include "integration/api/api_fixture.hpp"
#include "integration/api/tiny_proxy.hpp"
#include "runtime/sleep.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
using tolvik::platform::HttpClient;
using tolvik::platform::HttpRequest;
using tolvik::platform::HttpResponse;
using tolvik::test::FakeCloud;
using tolvik::test::Reply;
using tolvik::test::run_to_end;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a new client for every call and hands back the finished Result, so no two calls share
// client state.
tolvik::Result<HttpResponse> send(HttpRequest request) {
    HttpClient client;
    return run_to_end(client.send(std::move(request)));
}

// Every proxy variable unset for the test, and the old values back afterwards.
class NoProxyEnvironment {
public:
    // Saves only the variables that are set before unsetting them. A name that was unset stays
    // unset when the destructor runs.
    NoProxyEnvironment() {
        for (const char* name : NAMES) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
    }
    // Unsets every name first, which also removes variables a test set itself, such as
    // HTTPS_PROXY. Only the saved values are then restored, with overwrite on.
    ~NoProxyEnvironment() {
        for (const char* name : NAMES) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // Both lower-case and upper-case spellings are listed, because tests set either form and the
    // client may read either.
    static constexpr const char* NAMES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Keeps the names in the order the server received them, so positions can be compared.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

}  // namespace

TEST(HttpClient, SendsHeadersInOrderAndReturnsStatusHeadersAndBody) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    // The length is passed explicitly because the bytes include a NUL; built from the pointer
    // alone, the string would end there.
    std::string binary_body("\x00\x01zip\xff", 6);
    cloud.reply("POST", "/upload", Reply{.status = 201, .body = binary_body, .headers = {{"X-Reply", "yes"}}});

    // The headers are out of alphabetical order, so keeping the caller's order can be told apart
    // from sorting.
    auto response = send({.method = "POST",
                          .url = cloud.api_base_url() + "/upload?x=1",
                          .headers = {{"Zeta", "1"}, {"Content-Type", "application/json"}, {"Alpha", "2"}},
                          .body = R"({"a":1})"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, binary_body);
    // The server sent "X-Reply", so looking it up in lower case shows that header lookup ignores
    // case.
    EXPECT_EQ(response->header("x-reply"), "yes");

    auto request = cloud.wait_for_request("POST", "/upload", 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query, "x=1");
    EXPECT_EQ(request->body, R"({"a":1})");
    auto names = names_of(request->headers);
    // Index of the name in the received list. A name that is absent gives names.size().
    auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(position("Zeta"), position("Content-Type"));
    EXPECT_LT(position("Content-Type"), position("Alpha"));
    // Together with the two checks above, this proves that all three headers were actually sent,
    // because an absent name would sit at names.size().
    EXPECT_LT(position("Alpha"), static_cast<std::ptrdiff_t>(names.size()));
    // The body must go out without an Expect header.
    EXPECT_FALSE(request->header("Expect"));
}

TEST(HttpClient, PostWithoutBodySendsAnEmptyOne) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    cloud.reply("POST", "/empty", Reply{.status = 200});
    // No body is given, yet the server must receive an explicit Content-Length of zero.
    auto response = send({.method = "POST", .url = cloud.api_base_url() + "/empty"});
    ASSERT_TRUE(response.ok()) << response.error();
    auto request = cloud.wait_for_request("POST", "/empty", 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, "");
    EXPECT_EQ(request->header("Content-Length"), "0");
}

TEST(HttpClient, RefusesAServerItsTrustStoreDoesNotVouchFor) {
    NoProxyEnvironment no_proxy;
    // There is deliberately no TrustTestCa in this test.
    FakeCloud cloud;  // made before the guard's absence matters: the CA exists, it is just not trusted
    cloud.reply("GET", "/x", Reply{.status = 200});
    // Clears the standard OpenSSL certificate-location variables, so a path set for the process
    // cannot make the test CA trusted.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_FALSE(send({.url = cloud.api_base_url() + "/x"}).ok());
    // The refusal must come before any request reaches the server.
    EXPECT_TRUE(cloud.requests("GET", "/x").empty());
}

TEST(HttpClient, HttpsGoesThroughTheEnvironmentsProxyAndTheHostNameIsChecked) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    tolvik::test::TinyProxy proxy;
    cloud.reply("GET", "/via", Reply{.status = 200, .body = "tunnelled"});
    // Only the HTTPS variable is set, in upper case, and the HTTPS request must pick it up.
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    std::string port = std::to_string(cloud.port());

    auto response = send({.url = cloud.api_base_url() + "/via"});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "tunnelled");

    // The proxy reaches loopback whatever the name, so only the certificate check can refuse it.
    EXPECT_FALSE(send({.url = "https://not-in-the-certificate.test:" + port + "/via"}).ok());
    // Both sends open a CONNECT tunnel naming the host from their URL. The first host is
    // localhost, the name the certificate covers.
    EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{"CONNECT localhost:" + port + " HTTP/1.1",
                                                                "CONNECT not-in-the-certificate.test:" + port +
                                                                    " HTTP/1.1"}));
    // Only the first request reaches the server. The second is refused after its tunnel was set
    // up, which leaves the certificate check as the only cause.
    EXPECT_EQ(cloud.requests("GET", "/via").size(), 1u);
}

TEST(HttpClient, PlainHttpHonoursUpperCaseHttpProxyAndNoProxy) {
    NoProxyEnvironment no_proxy;
    FakeCloud cloud;
    tolvik::test::TinyProxy proxy;
    cloud.reply("GET", "/plain", Reply{.status = 200, .body = "hello"});
    // The plain, non-TLS port is used, and the literal address lets NO_PROXY name the host later.
    std::string url = "http://127.0.0.1:" + std::to_string(cloud.plain_port()) + "/plain";
    setenv("HTTP_PROXY", proxy.url().c_str(), 1);

    auto response = send({.url = url});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "hello");
    // Through a forward proxy, plain HTTP sends the full absolute URL in the request line instead
    // of opening a tunnel.
    EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});

    // With NO_PROXY matching the host, the second send must go direct: the proxy still holds one
    // line while the server counts two requests.
    setenv("NO_PROXY", "127.0.0.1", 1);
    ASSERT_TRUE(send({.url = url}).ok());
    EXPECT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(cloud.requests("GET", "/plain").size(), 2u);
}

TEST(HttpClient, ATimeLimitEndsAHangingExchange) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    // This route never replies, so only the time limit can end the exchange.
    cloud.reply("GET", "/hang", Reply{.never_answer = true});
    auto start = Clock::now();
    auto response = send({.url = cloud.api_base_url() + "/hang", .timeout = 300ms});
    EXPECT_FALSE(response.ok());
    // The lower bound shows the limit was not cut short. The upper bound shows the 300 ms limit
    // was applied, not some much longer wait.
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpClient, ACancelledRequestAbortsItsTransfer) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    cloud.reply("GET", "/hang", Reply{.never_answer = true});
    std::string url = cloud.api_base_url() + "/hang";
    auto start = Clock::now();
    // Races the send against a 200 ms sleep. The || operator cancels whichever side is still
    // running and returns a variant whose index names the side that finished.
    bool request_won = tolvik::test::run_async([](std::string url) -> net::awaitable<bool> {
        HttpClient client;
        HttpRequest request{.url = std::move(url)};
        auto winner = co_await (client.send(std::move(request)) || tolvik::runtime::sleep_for(200ms));
        // Index 0 is the send. Because the route never answers, the sleep should win.
        co_return winner.index() == 0;
    }(url));
    EXPECT_FALSE(request_won);
    // A return well under 3 s shows that the cancelled send did not hold up completion.
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpClient, AHeaderValueWithALineBreakOrNulFailsBeforeAnythingGoesOut) {
    NoProxyEnvironment no_proxy;
    tolvik::test::TrustTestCa trust;
    FakeCloud cloud;
    cloud.reply("GET", "/x", Reply{.status = 200});
    // The four values are CRLF, a lone LF, a lone CR, and an embedded NUL; the length of 3 keeps
    // the NUL in the string.
    for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nX-Injected: 1"), std::string("a\rb"),
                              std::string("a\0b", 3)}) {
        auto response = send({.url = cloud.api_base_url() + "/x", .headers = {{"Accept", "*/*"}, {"Agent-Id", value}}});
        ASSERT_FALSE(response.ok());
        // The error must name the offending header.
        EXPECT_NE(response.error().find("Agent-Id"), std::string::npos) << response.error();
    }
    // None of the four values produced a request at the server, so the refusal happens before
    // anything is sent.
    EXPECT_TRUE(cloud.requests().empty());
    // Tabs and the other visible text stay valid.
    EXPECT_TRUE(send({.url = cloud.api_base_url() + "/x", .headers = {{"Agent-Id", "a\tb c"}}}).ok());
}
