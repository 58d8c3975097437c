/*
 * Tests the Docker client's pure helpers: the socket path taken from DOCKER_HOST, request targets
 * with their version prefix and encoding, error texts, and two incremental decoders for log and
 * progress streams. Each decoder test feeds the same bytes in slices of several sizes, so a pass
 * shows the output does not depend on where the stream happens to split. The local frame helper
 * builds multiplexed log frames by hand, and decode_in_pieces drains a decoder after every slice.
 */
#include "platform/docker_client.hpp"
#include "platform/docker_log_stream.hpp"
#include "platform/docker_progress_stream.hpp"
#include "platform/docker_request.hpp"

#include <gtest/gtest.h>

namespace tolvik::platform {
namespace {

TEST(DockerSocketPath, OnlyUnixValuesOfDockerHostAreTaken) {
    struct Case {
        const char* docker_host;
        std::string socket;
    };
    const Case cases[] = {
        {nullptr, "/var/run/docker.sock"},
        {"", "/var/run/docker.sock"},
        {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
        {"UNIX:///tmp/d.sock", "/var/run/docker.sock"},
        {"/tmp/d.sock", "/var/run/docker.sock"},
        {"unix:///tmp/d.sock", "/tmp/d.sock"},
        {"unix://", ""},
        {"unix://relative/unix://x", "relative/unix://x"},
    };
    for (const auto& c : cases) {
        // A null pointer cannot be streamed, so an unset case is labelled "(unset)".
        EXPECT_EQ(docker_socket_path(c.docker_host), c.socket) << (c.docker_host ? c.docker_host : "(unset)");
    }
}

// Query pairs keep the order they were given in, with no sorting, and "{}" comes out as %7B%7D.
TEST(DockerRequestTarget, PrefixesTheVersionAndFormEncodesTheQueryInOrder) {
    DockerRequest list{DockerMethod::Get, {"containers", "json"}, {{"all", "true"}, {"size", "false"}, {"filters", "{}"}}};
    EXPECT_EQ(docker_request_target(list), "/v1.43/containers/json?all=true&size=false&filters=%7B%7D");

    // Form encoding escapes ':', '/', '+', '&', '=' and '#' and turns a space into '+'. An empty
    // value still writes its key, as in "fromSrc=".
    DockerRequest pull{DockerMethod::Post, {"images", "create"},
                       {{"fromImage", "reg:5000/app:1"}, {"fromSrc", ""}, {"tag", "a+b c&d=e#f"}}};
    EXPECT_EQ(docker_request_target(pull),
              "/v1.43/images/create?fromImage=reg%3A5000%2Fapp%3A1&fromSrc=&tag=a%2Bb+c%26d%3De%23f");

    // With no query pairs the target carries no '?'.
    DockerRequest bare{DockerMethod::Post, {"containers", "p1", "start"}};
    EXPECT_EQ(docker_request_target(bare), "/v1.43/containers/p1/start");
}

// A path segment is encoded unlike a query. Here a space becomes %20, and '?', '#' and '%' are
// escaped, so a name cannot end the path or start a query.
TEST(DockerRequestTarget, AContainerNameStaysOneSegment) {
    DockerRequest odd{DockerMethod::Delete, {"containers", "a?b#c%d e"}, {{"force", "true"}}};
    EXPECT_EQ(docker_request_target(odd), "/v1.43/containers/a%3Fb%23c%25d%20e?force=true");
}

// Only an object whose "message" is a string yields that string. A number, an array, plain text or
// an empty body is returned as it came, trailing newline included.
TEST(DockerErrorMessage, TakesTheJsonMessageOrElseTheWholeBody) {
    EXPECT_EQ(docker_error_message(R"({"message":"No such container: p1"})"), "No such container: p1");
    EXPECT_EQ(docker_error_message("plain failure\n"), "plain failure\n");
    EXPECT_EQ(docker_error_message(R"({"message":42})"), R"({"message":42})");
    EXPECT_EQ(docker_error_message(R"(["message"])"), R"(["message"])");
    EXPECT_EQ(docker_error_message(""), "");
}

TEST(DockerError, DebugFormNamesTheKindAndItsFields) {
    // The debug form writes the message quoted with its inner quotes backslash-escaped. A kind
    // without fields, such as timeout, shows only its name.
    EXPECT_EQ(DockerError::status(500, "say \"no\"").debug(), R"(Status { status_code: 500, message: "say \"no\"" })");
    EXPECT_EQ(DockerError::timeout().debug(), "Timeout");
    EXPECT_EQ(DockerError::status(404, "gone").text(), "Docker responded with status code 404: gone");
}

// Builds a multiplexed frame: a stream-type byte, three zero bytes, the payload length as four
// big-endian bytes, then the payload. For example, "oops\n" on stream 2 gets the header 02 00 00
// 00 00 00 00 05.
std::string frame(std::uint8_t type, const std::string& payload) {
    std::string out{static_cast<char>(type), 0, 0, 0};
    auto size = static_cast<std::uint32_t>(payload.size());
    // Shifts of 24, 16, 8 and 0 write the most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
    return out + payload;
}

// Each call to next() gives a result wrapping an optional frame. The inner loop stops on a falsy
// result or on an empty optional, which means no whole frame is buffered yet.
std::vector<LogFrame> decode_in_pieces(const std::string& bytes, std::size_t piece) {
    LogFrameDecoder decoder(LogFraming::Multiplexed);
    std::vector<LogFrame> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        decoder.feed(std::string_view(bytes).substr(at, piece));
        while (auto next = decoder.next()) {
            if (!*next) break;
            frames.push_back(**next);
        }
    }
    // Once every byte is fed, nothing may be left half-read.
    EXPECT_FALSE(decoder.holds_partial_frame());
    return frames;
}

TEST(LogFrameDecoder, CutsMultiplexedFramesHoweverThePiecesFall) {
    // A 70000-byte payload needs three length bytes (00 01 11 70), and the empty stdin frame has a
    // length of zero.
    std::string big(70000, 'x');
    std::string bytes = frame(1, "2024-05-01T12:00:00Z line 1\n") + frame(2, "oops\n") + frame(0, "") +
                        frame(1, big);
    const std::vector<LogFrame> expected = {{LogSource::Stdout, "2024-05-01T12:00:00Z line 1\n"},
                                            {LogSource::Stderr, "oops\n"},
                                            {LogSource::Stdin, ""},
                                            {LogSource::Stdout, big}};
    // A slice of 1 splits every byte, 8 is exactly one header, 9 cuts one byte past a header, and
    // bytes.size() feeds everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}, bytes.size()}) {
        EXPECT_EQ(decode_in_pieces(bytes, piece), expected) << "pieces of " << piece;
    }
}

TEST(LogFrameDecoder, RefusesAnUnknownStreamTypeAndPassesRawBytesAsTheyCome) {
    LogFrameDecoder multiplexed(LogFraming::Multiplexed);
    // Stream type 3 is none of stdin, stdout or stderr, so next() fails.
    multiplexed.feed(frame(3, "x"));
    EXPECT_FALSE(multiplexed.next().ok());

    // Raw framing reads no headers. The buffered bytes come out as one Raw frame, and the next
    // call finds nothing more.
    LogFrameDecoder raw(LogFraming::Raw);
    raw.feed(frame(1, "looks framed"));
    auto first = raw.next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, (LogFrame{LogSource::Raw, frame(1, "looks framed")}));
    EXPECT_FALSE(raw.next()->has_value());
}

TEST(LogFraming, ContentTypeNamesTheFraming) {
    EXPECT_EQ(log_framing_of_content_type("application/vnd.docker.raw-stream"), LogFraming::Raw);
    EXPECT_EQ(log_framing_of_content_type("application/vnd.docker.multiplexed-stream"), LogFraming::Multiplexed);
}

TEST(JsonItemDecoder, SplitsConcatenatedItemsAcrossPieces) {
    // The bytes hold braces and escaped quotes inside a string, CRLF and LF separators, leading
    // spaces and a top-level array. None of these may end or start an item.
    std::string bytes = "{\"status\":\"Pulling {from} \\\"x\\\"\"}\r\n{\"error\":\"boom\",\"a\":[1,{}]}\n  [1]\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, bytes.size()}) {
        JsonItemDecoder decoder;
        std::vector<nlohmann::json> items;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            decoder.feed(std::string_view(bytes).substr(at, piece));
            // Drains every whole item; an empty optional means the rest is still incomplete.
            for (;;) {
                auto item = decoder.next();
                ASSERT_TRUE(item.ok());
                if (!*item) break;
                items.push_back(**item);
            }
        }
        ASSERT_EQ(items.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(items[0]["status"], "Pulling {from} \"x\"");
        EXPECT_EQ(items[1]["error"], "boom");
        EXPECT_EQ(items[2], nlohmann::json::array({1}));
    }
}

TEST(JsonItemDecoder, RefusesItemsThatAreNotJsonAndATruncatedLastItem) {
    JsonItemDecoder garbage;
    // Text that is not JSON is an error at once, not a wait for more bytes.
    garbage.feed("not json\n");
    EXPECT_FALSE(garbage.next().ok());

    JsonItemDecoder truncated;
    truncated.feed("{\"status\":\"half");
    // Without an argument the half item only waits for more bytes. next(true) refuses it instead.
    ASSERT_TRUE(truncated.next().ok());
    EXPECT_FALSE(truncated.next(true).ok());
}

}  // namespace
}  // namespace tolvik::platform
