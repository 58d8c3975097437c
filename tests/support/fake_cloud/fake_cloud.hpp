#pragma once
// A stand-in for the Brenvik cloud that tests script: its REST API, the broker's consumer
// web socket and the per-program log channels, on loopback, with real TLS and real web
// sockets. It knows none of the agent's rules: it records what arrives and answers what the
// test told it to.
//
// It runs on its own I/O thread from construction to destruction; every member may be
// called from any thread.

#include "support/test_ca.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvik::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every member has an initializer, so designated initializers may leave any of them out.
struct Reply {
    int status = 200;
    std::string body{};
    HeaderList headers{};                  // e.g. Content-Type
    std::chrono::milliseconds delay{0};    // before answering
    bool never_answer = false;             // hold the connection, never reply
};

struct RecordedRequest {
    std::string method, path, query, body;  // path without query; query without "?"
    HeaderList headers;                     // in arrival order, names as sent
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive lookup
};

enum class FrameKind { Text, Binary, Ping, Pong, Close };

// A whole message for text and binary (fragments joined); the raw payload for control
// frames, so a close frame's data is its two-byte status code (big-endian) and its reason.
struct Frame {
    FrameKind kind;
    std::string data;
};

std::string_view kind_name(FrameKind kind);

namespace detail {
// The I/O side of one web-socket connection; it lives on the fake cloud's thread.
class WsLink {
public:
    virtual ~WsLink() = default;
    virtual void send(FrameKind kind, std::string payload) = 0;
    virtual void drop() = 0;
    virtual void stop_reading() = 0;
};
}  // namespace detail

// One web-socket connection the agent opened.
class FakeWsPeer {
public:
    FakeWsPeer(std::string target, HeaderList handshake_headers, bool answer_pings);

    std::string target() const;  // the handshake's request target (path and query)
    HeaderList handshake_headers() const;
    std::vector<Frame> frames() const;  // every frame the agent sent, in order
    // The first frame so far that matches, or the first to arrive within the timeout; nothing
    // when the time is up or the connection ended without one.
    std::optional<Frame> wait_for_frame(std::function<bool(const Frame&)> match, std::chrono::milliseconds timeout);
    // The first `count` frames of that kind, or fewer when the time is up or the connection ended.
    std::vector<Frame> wait_for_frames(FrameKind kind, std::size_t count, std::chrono::milliseconds timeout);
    void answer_pings(bool on);  // default on: a pong for every ping
    void send_text(std::string text);
    void send_binary(std::string data);
    void send_ping(std::string payload = {});
    void send_pong(std::string payload = {});  // unasked, as a peer may send one
    void send_close(std::uint16_t code = 1000);
    void drop();  // end the TCP connection without a closing handshake
    // Read nothing more from the agent, as a peer whose NAT forgot the connection: its
    // frames pile up in the socket buffers until the agent's writes can go no further.
    void stop_reading();
    bool connected() const;

    // Called by the fake cloud's connection code.
    void attach(std::shared_ptr<detail::WsLink> link);
    void detach();  // the cloud is going away: sends become no-ops
    void record(Frame frame);
    void mark_disconnected();
    bool answers_pings() const;

private:
    void send(FrameKind kind, std::string payload);
    bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done);

    const std::string target_;
    const HeaderList handshake_headers_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
    std::shared_ptr<detail::WsLink> link_;
    bool connected_ = true;
    bool answer_pings_;
};

struct FakeCloudOptions {
    std::uint16_t port = 0;  // 0: an ephemeral port; e2e tests use 443
    // Called on the cloud's thread for each request and each frame as it is recorded.
    std::function<void(const RecordedRequest&)> on_request{};
    std::function<void(const FakeWsPeer&, const Frame&)> on_frame{};
    // The log channels answer each ping this long after it came, as over an uplink that the
    // log frames fill; 0: at once.
    std::chrono::milliseconds channel_pong_delay{0};
};

class FakeCloud {
public:
    using Options = FakeCloudOptions;

    explicit FakeCloud(Options options = {});  // listens on 127.0.0.1: TLS on port(), plain on plain_port()
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    std::uint16_t port() const;        // https and wss
    std::uint16_t plain_port() const;  // http and ws, for "ws://" channel URLs
    std::string api_base_url() const;     // "https://localhost:PORT"
    std::string broker_base_url() const;  // "wss://localhost:PORT"

    // REST: replies per method and path; one-shot replies are used first, in order, then the
    // standing one. With no reply set, an endpoint answers 404 with an empty body.
    // Web-socket upgrades are not among the requests: they make broker links and channels.
    void reply(std::string method, std::string path, Reply reply);
    void reply_once(std::string method, std::string path, Reply reply);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
    // The nth (from 1) request to that method and path, waiting for it at most the timeout.
    std::optional<RecordedRequest> wait_for_request(std::string_view method, std::string_view path,
                                                    std::chrono::milliseconds timeout, std::size_t nth = 1);

    // The broker: every web-socket upgrade whose path does not start with "/channels/" is a broker link.
    std::vector<std::string> broker_handshake_targets() const;
    std::shared_ptr<FakeWsPeer> wait_for_broker(std::chrono::milliseconds timeout, std::size_t nth = 1);
    void broker_answers_pings(bool on);  // for links opened from now on, and the open ones

    // Log channels: served at "/channels/NAME" on both ports.
    std::string channel_url(std::string_view name, bool tls = true) const;
    std::shared_ptr<FakeWsPeer> wait_for_channel(std::string_view name, std::chrono::milliseconds timeout,
                                                 std::size_t nth = 1);
    void channel_answers_pings(std::string_view name, bool on);
    // The channel's web-socket handshakes from now on are answered only after `delay`.
    void channel_handshake_delay(std::string_view name, std::chrono::milliseconds delay);
    // The channel answers each ping from now on `delay` after it came (see channel_pong_delay
    // of the options).
    void channel_pong_delay(std::string_view name, std::chrono::milliseconds delay);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvik::test
