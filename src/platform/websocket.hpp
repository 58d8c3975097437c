#pragma once
// A web-socket client connection (ws and wss) that knows nothing of what is spoken on it.
//
// Each connection has one reader that keeps reading frames into a small queue, control
// frames included, so that waiting for the next frame with a time limit never cuts a read
// off half-way through a frame. The reader answers pings and closing handshakes as the
// protocol says; whoever holds the connection still sees those frames in the queue.
// Letting go of a connection drops it without a closing handshake.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tolvik::platform {

enum class WsFrameKind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,
    // The peer finished the closing handshake or ended the connection: no frame follows.
    End,
    // Reading failed; `data` says why. No frame follows.
    Error,
};

struct WsFrame {
    WsFrameKind kind;
    std::string data;  // the payload; for Close the reason, for Error the error text
};

class WebSocketConnection {
public:
    // Opens "ws://..." (plain TCP, port 80 by default) or "wss://..." (TLS with SNI and
    // peer and host-name verification against the default trust store, port 443 by
    // default). Every resolved address is tried in turn; the handshake is the client's
    // default request for the URL's target. No time limit of its own. The error is the
    // reason in words.
    static boost::asio::awaitable<Result<WebSocketConnection>> connect(std::string url);

    WebSocketConnection(WebSocketConnection&&) noexcept;
    WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
    ~WebSocketConnection();

    // Sends one frame, written whole. Sends on one connection go out one at a time.
    boost::asio::awaitable<Result<void>> send_text(std::string text);
    boost::asio::awaitable<Result<void>> send_ping(std::string payload = {});

    // The next frame the reader has queued, waiting at most `limit` for one; nothing when
    // none came in time. After End or Error, every call gives that frame again at once.
    boost::asio::awaitable<std::optional<WsFrame>> next_frame(std::chrono::milliseconds limit);

    // Ends the TCP connection without a closing handshake; later sends fail.
    void drop();

    // How many frames the reader queues before it stops reading until one is taken.
    static constexpr std::size_t QUEUE_CAPACITY = 64;

    struct Impl;

private:
    explicit WebSocketConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvik::platform
