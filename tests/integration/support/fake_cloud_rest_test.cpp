// The fake cloud's REST side against the real curl command, over real TLS.

#include "parts/constants.hpp"
#include "runtime/run_process.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/url/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tolvik::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// curl's documented exit codes for a failed peer certificate check and for an exceeded time limit.
constexpr int CURL_TLS_VERIFY_FAILED = 60;
constexpr int CURL_TIMED_OUT = 28;

// Throws only when curl could not be run at all. A nonzero curl exit code is returned for the test
// to check. -sS hides the progress bar but keeps error messages on stderr.
runtime::ProcessOutput curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS"});
    auto result = runtime::run_process_blocking(args);
    if (!result) throw std::runtime_error(result.error());
    return std::move(result).value();
}

// Prepends the test CA as curl's only trust anchor. Options may come before the URLs, so
// prepending does not disturb the caller's arguments.
std::vector<std::string> trusting(std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", TestCa::get().ca_file.string()});
    return args;
}

// The TLS handshake the agent's own web-socket client makes: the default trust store.
bool verifies_with_default_trust_store(std::uint16_t port) {
    namespace net = boost::asio;
    // A fresh context on each call, so set_default_verify_paths rereads OpenSSL's defaults. Those
    // defaults honour SSL_CERT_FILE and SSL_CERT_DIR as they are at the time of the call.
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.set_default_verify_paths();
    net::ssl::stream<net::ip::tcp::socket> stream(io, tls);
    stream.set_verify_mode(net::ssl::verify_peer);
    stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
    // Sends localhost as SNI and checks the certificate against that name, as a real client would.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    // This connect overload throws on failure, so only the handshake result becomes the return
    // value.
    stream.next_layer().connect({net::ip::address_v4::loopback(), port});
    boost::system::error_code error;
    stream.handshake(net::ssl::stream_base::client, error);
    return !error;
}

// Keeps only the host of a URL, dropping its scheme, port and path. parse_uri's result is
// dereferenced without a check, so the URL must parse.
std::string host_of(std::string_view url) { return std::string(boost::urls::parse_uri(url)->host()); }

TEST(FakeCloudRest, CurlRequestIsAnsweredAsScriptedAndRecordedAsSent) {
    FakeCloud cloud;
    cloud.reply("POST", "/agent/authenticated/builds/add-log",
                Reply{.status = 201, .body = "accepted", .headers = {{"Content-Type", "text/plain"}}});

    // "-D -" writes the response headers to stdout before the body, and -w adds the status after
    // it. The output therefore ends with the blank header line, then the body, then "|201".
    auto out = curl(trusting({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Agent-Id: agent-1", "-H",
                              "Agent-Secret: s3cret", "--data-binary", R"({"line":"a b"})", "-D", "-", "-w",
                              "|%{http_code}",
                              cloud.api_base_url() + "/agent/authenticated/builds/add-log?x=1&y=a%20b"}));

    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_THAT(out.stdout_text, ::testing::HasSubstr("Content-Type: text/plain\r\n"));
    EXPECT_THAT(out.stdout_text, ::testing::EndsWith("\r\n\r\naccepted|201"));
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/agent/authenticated/builds/add-log");
    // The query is recorded as it was sent, percent escapes included.
    EXPECT_EQ(request.query, "x=1&y=a%20b");
    EXPECT_EQ(request.body, R"({"line":"a b"})");
    ASSERT_FALSE(request.headers.empty());
    // Headers are recorded in the order they were received, so curl's Host header comes first. The
    // filtered list below keeps curl's order for the ones this test set.
    EXPECT_EQ(request.headers.front().first, "Host");
    std::vector<std::string> ours;
    for (const auto& [name, value] : request.headers) {
        if (name.starts_with("Agent-") || name == "Content-Type") ours.push_back(name + ": " + value);
    }
    EXPECT_THAT(ours, ElementsAre("Content-Type: application/json", "Agent-Id: agent-1", "Agent-Secret: s3cret"));
    // Name lookup ignores case. An absent header gives nullopt rather than an empty string.
    EXPECT_EQ(request.header("agent-secret"), "s3cret");
    EXPECT_EQ(request.header("Agent-ID"), "agent-1");
    EXPECT_EQ(request.header("X-Missing"), std::nullopt);
}

TEST(FakeCloudRest, CertificateIsTrustedForEveryCloudNameOnlyThroughTheTestCa) {
    FakeCloud cloud;
    auto port = std::to_string(cloud.port());
    // --resolve sends each name to loopback without DNS, so the one certificate has to cover all
    // four names.
    for (const auto& host : {std::string("localhost"), std::string("127.0.0.1"),
                             host_of(parts::constants::API_BASE_URL), host_of(parts::constants::BROKER_BASE_URL)}) {
        SCOPED_TRACE(host);
        auto url = "https://" + host + ":" + port + "/check";
        auto resolve = host + ":" + port + ":127.0.0.1";
        // 404 is the answer for the unscripted /check path. It proves the TLS handshake succeeded.
        auto trusted = curl(trusting({"--resolve", resolve, "-o", "/dev/null", "-w", "%{http_code}", url}));
        EXPECT_EQ(trusted.exit_code, 0) << trusted.stderr_text;
        EXPECT_EQ(trusted.stdout_text, "404");
        // Without --cacert, curl uses the system store and fails during the handshake, so no
        // request is sent. That is why only the four trusted requests are counted below.
        auto untrusted = curl({"--resolve", resolve, url});
        EXPECT_EQ(untrusted.exit_code, CURL_TLS_VERIFY_FAILED) << untrusted.stderr_text;
    }
    EXPECT_EQ(cloud.requests().size(), 4u);
}

TEST(FakeCloudRest, TrustTestCaPointsOpenSslsDefaultTrustStoreAtTheCaAndRestoresIt) {
    FakeCloud cloud;
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto old_file = env("SSL_CERT_FILE");
    auto old_dir = env("SSL_CERT_DIR");
    // Gives SSL_CERT_DIR a known value, so the test can check that TrustTestCa clears it and then
    // puts it back.
    setenv("SSL_CERT_DIR", "/nonexistent-certs", 1);

    EXPECT_FALSE(verifies_with_default_trust_store(cloud.port()));
    {
        // While this object lives, SSL_CERT_FILE names the test CA and SSL_CERT_DIR is unset. Its
        // destructor restores both variables.
        TrustTestCa trust;
        EXPECT_EQ(env("SSL_CERT_DIR"), std::nullopt);
        EXPECT_EQ(env("SSL_CERT_FILE"), TestCa::get().ca_file.string());
        EXPECT_TRUE(verifies_with_default_trust_store(cloud.port()));
    }
    EXPECT_EQ(env("SSL_CERT_DIR"), "/nonexistent-certs");
    EXPECT_EQ(env("SSL_CERT_FILE"), old_file);
    EXPECT_FALSE(verifies_with_default_trust_store(cloud.port()));

    // The test changed SSL_CERT_DIR itself, so it restores the original here. SSL_CERT_FILE was
    // already put back by TrustTestCa, as checked above.
    if (old_dir) {
        setenv("SSL_CERT_DIR", old_dir->c_str(), 1);
    } else {
        unsetenv("SSL_CERT_DIR");
    }
}

TEST(FakeCloudRest, OneShotRepliesComeFirstInOrderThenTheStandingOneOnOneKeptAliveConnection) {
    FakeCloud cloud;
    // One-shot replies queue in the order they were added and are each used once. After that, the
    // standing reply answers every request.
    cloud.reply_once("GET", "/agent/authenticated/programs", Reply{.status = 201, .body = "first"});
    cloud.reply_once("GET", "/agent/authenticated/programs", Reply{.status = 503, .body = "second"});
    cloud.reply("GET", "/agent/authenticated/programs", Reply{.body = "always"});
    auto url = cloud.api_base_url() + "/agent/authenticated/programs";

    // Several URLs in one curl run reuse its connection: num_connects is 0 after the first.
    auto out = curl(trusting({"-w", "|%{http_code}|%{num_connects}\n", url, url, url, url,
                              cloud.api_base_url() + "/agent/unscripted"}));

    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    // num_connects is 1 only for the first transfer, so all five requests shared one kept-alive
    // connection. The unscripted path answers an empty 404.
    EXPECT_EQ(out.stdout_text, "first|201|1\nsecond|503|0\nalways|200|0\nalways|200|0\n|404|0\n");
    EXPECT_EQ(cloud.requests("GET", "/agent/authenticated/programs").size(), 4u);
    // The count argument waits for at least that many matching requests. Four exist, so asking for
    // a fifth runs out its 50ms and fails.
    EXPECT_TRUE(cloud.wait_for_request("GET", "/agent/authenticated/programs", 1s, 4));
    EXPECT_FALSE(cloud.wait_for_request("GET", "/agent/authenticated/programs", 50ms, 5));
    EXPECT_TRUE(cloud.wait_for_request("GET", "/agent/unscripted", 1s));
}

TEST(FakeCloudRest, DelayedReplyComesAfterItsDelay) {
    FakeCloud cloud;
    cloud.reply("POST", "/agent/authenticate", Reply{.body = "late", .delay = 300ms});
    auto started = std::chrono::steady_clock::now();
    auto out = curl(trusting({"-X", "POST", cloud.api_base_url() + "/agent/authenticate"}));
    // The measured time includes curl's start-up, so only a lower bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "late");
}

TEST(FakeCloudRest, NeverAnsweredRequestIsRecordedAndLeavesTheClientToItsTimeLimit) {
    FakeCloud cloud;
    // The one-shot never_answer reply is used up by the first request, even though that request
    // gets no answer.
    cloud.reply_once("GET", "/agent/authenticated/web-socket-channels", Reply{.never_answer = true});
    cloud.reply("GET", "/agent/authenticated/web-socket-channels", Reply{.body = "[]"});
    auto url = cloud.api_base_url() + "/agent/authenticated/web-socket-channels";

    // --max-time 1 makes curl give up with its timeout code. The unanswered request is still
    // recorded.
    auto held = curl(trusting({"--max-time", "1", url}));
    EXPECT_EQ(held.exit_code, CURL_TIMED_OUT) << held.stderr_text;
    EXPECT_TRUE(cloud.wait_for_request("GET", "/agent/authenticated/web-socket-channels", 1s));

    // The one-shot reply is already used, so the standing reply answers.
    auto next = curl(trusting({url}));
    EXPECT_EQ(next.exit_code, 0) << next.stderr_text;
    EXPECT_EQ(next.stdout_text, "[]");
}

TEST(FakeCloudRest, LargeBodyIsRecordedWhole) {
    FakeCloud cloud;
    TempDir dir;
    std::string body;
    // Numbered lines just over 3 MiB, so a lost, repeated or reordered chunk changes the body.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += "line " + std::to_string(i) + "\n";
    auto file = dir.write("body.txt", body);

    // "@file" makes curl read the body from the file, and --data-binary keeps its newlines.
    // Supplying data implies POST.
    auto out = curl(trusting({"--data-binary", "@" + file.string(), cloud.api_base_url() + "/agent/upload"}));

    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    auto request = cloud.wait_for_request("POST", "/agent/upload", 1s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body.size(), body.size());
    // Compared with == inside EXPECT_TRUE, so a failure does not print two 3 MiB strings.
    EXPECT_TRUE(request->body == body);
}

}  // namespace
}  // namespace tolvik::test
