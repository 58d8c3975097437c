#pragma once
// A web-socket client connection (ws and wss) that knows nothing of what is spoken on it.
//
// Each connection has one reader that keeps reading frames into a small queue, bounded in
// frames and bytes, so that waiting for the next frame with a time limit never cuts a read
// off half-way through a frame. Control frames are counted in the queue rather than kept
// one by one (see WsFrameQueue). The reader answers pings and closing handshakes as the
// protocol says; whoever holds the connection still sees those frames in the queue.
// A message longer than the connection's limit ends the connection with an Error.
// Letting go of a connection drops it without a closing handshake.

#include "platform/result.hpp"
#include "platform/websocket_frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tolvik::runtime {
template <class T>
class Watch;
}  // namespace tolvik::runtime

namespace tolvik::platform {

class WebSocketConnection {
public:
    // Opens "ws://..." (plain TCP, port 80 by default) or "wss://..." (TLS with SNI and
    // peer and host-name verification against the default trust store, port 443 by
    // default). Every resolved address is tried in turn; the handshake is the client's
    // default request for the URL's target, within OPEN_DEADLINE. A message longer than
    // `message_limit` bytes ends the connection. The error is the reason in words.
    static boost::asio::awaitable<Result<WebSocketConnection>> connect(std::string url, std::size_t message_limit);

    WebSocketConnection(WebSocketConnection&&) noexcept;
    WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
    ~WebSocketConnection();

    // Sends one frame, written whole, within WRITE_DEADLINE; past it the connection is
    // closed and this and every later send fail. Sends on one connection go out one at a
    // time.
    boost::asio::awaitable<Result<void>> send_text(std::string text);
    boost::asio::awaitable<Result<void>> send_ping(std::string payload);

    // Where the connection's work runs. A caller with many frames to send goes there once
    // and sends them from there, instead of crossing to it and back for every frame.
    boost::asio::any_io_executor executor() const;

    // The next entry the reader has queued, waiting at most `limit` for one; nothing when
    // none came in time. After End or Error, every call gives that frame again at once.
    boost::asio::awaitable<std::optional<WsFrame>> next_frame(std::chrono::milliseconds limit);

    // From now on the reader sets `arrivals` whenever it queues an entry, and it is set at
    // once when one is queued already: a task can wait for the peer's next frame without
    // holding the connection. Replaces the watch given before.
    void notify_arrivals(std::shared_ptr<runtime::Watch<bool>> arrivals);

    // Ends the TCP connection without a closing handshake; later sends fail.
    void drop();

    // The reader stops reading while its queue holds this many data frames, or this many
    // bytes of them, until one is taken.
    static constexpr std::size_t QUEUE_CAPACITY = 64;
    static constexpr std::size_t QUEUE_BYTES = 1024 * 1024;

    // A write that the peer has not taken within this long ends the connection, and the
    // write fails. A peer that stops reading (a NAT that forgot the connection) is then as
    // good as gone, and the keep-alives give up a silent peer within a similar time: a log
    // channel after three unanswered pings (13 s or more), the broker link after four (about
    // 8 s). It also stays well inside the minute that a restarted log tail resends, which
    // covers the lines lost in the socket buffers of the closed connection.
    static constexpr std::chrono::seconds WRITE_DEADLINE{10};
    // The opening past the name resolution (which ends by the system resolver's own limits):
    // TCP connect, TLS and the web-socket handshake.
    static constexpr std::chrono::seconds OPEN_DEADLINE{15};

    struct Impl;

private:
    explicit WebSocketConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tolvik::platform
