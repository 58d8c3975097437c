#pragma once
// A stock Beast web-socket client for the fake cloud's own tests and for tests that play the
// agent's side by hand. It throws on a failed connect or send: a test helper, not agent code.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::test {

struct WsReadOutcome {
    std::optional<std::string> message;  // a whole text or binary message
    bool binary = false;
    bool closed_by_peer = false;         // a closing handshake from the server
    std::uint16_t close_code = 0;
    std::string error;                   // any other end of the read, or "timed out"
};

class WsTestClient {
public:
    // "ws://host:port/target" or "wss://host:port/target"; wss trusts the test CA only and
    // checks the host name, with the URL's host as SNI.
    explicit WsTestClient(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~WsTestClient();
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // Splits later messages into frames of at most this many bytes.
    void fragment(std::size_t frame_size);
    void send_text(const std::string& text);
    void send_binary(const std::string& data);
    void ping(const std::string& payload = {});
    void close(std::uint16_t code = 1000);
    WsReadOutcome read();
    // Payloads of the pongs seen so far (they surface while a read is in progress).
    std::vector<std::string> pongs() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvik::test
