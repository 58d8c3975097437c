/*
 * Serves one accepted socket, plain or TLS, as a small HTTP/1.1 server that records each request
 * in the shared CloudState and answers with the reply the test set for it. `start` makes a shared
 * Connection and spawns `run`, whose argument keeps it alive. `run` does the TLS handshake and
 * then `serve_http`, which loops until keep-alive ends, a reply is held unanswered, or an upgrade
 * hands the socket to `serve_websocket`. After the upgrade, `read_frames` parses client frames,
 * while outgoing frames from the test's `Link`, from pongs and from closes pass through `outbox_`,
 * drained by one `write_outbox` coroutine at a time. Member state is only touched on the stream's
 * executor, and `close_socket` is the single end point that may be reached from many paths.
 */
#include "support/fake_cloud/connection.hpp"

#include "support/fake_cloud/ws_framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <deque>
#include <type_traits>

namespace tolvik::test::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;
using net::use_awaitable;

// Generous limits: bundles and whole log batches pass through here in tests.
constexpr std::uint32_t HEADER_LIMIT = 1024 * 1024;
// Upper bound on a request body; the parser rejects a larger one.
constexpr std::uint64_t BODY_LIMIT = 256ull * 1024 * 1024;
// Upper bound on one web-socket frame payload.
constexpr std::uint64_t FRAME_LIMIT = 64ull * 1024 * 1024;
// Minimum size of each receive into `buffer_`.
constexpr std::size_t READ_CHUNK = 16 * 1024;
// How long a closing TLS peer gets to answer our close_notify.
constexpr auto TLS_SHUTDOWN_TIME = std::chrono::seconds(1);
// Written raw, between reading the header and reading the body.
constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
// The web-socket close code for a protocol error, sent when a client frame breaks the rules
// checked in `read_frames`.
constexpr std::uint16_t PROTOCOL_ERROR = 1002;
// Receive buffer size set by `stop_reading`.
constexpr int STOPPED_RECEIVE_BUFFER = 16 * 1024;

using Request = http::request<http::string_body>;

// Both overloads give the TCP socket underneath, for shutdown, close and socket options.
tcp::socket& socket_of(tcp::socket& socket) { return socket; }
tcp::socket& socket_of(TlsStream& stream) { return stream.next_layer(); }

// Splits the target at its first '?'. For example, "/a?b=1" gives path "/a" and query "b=1", and
// the query stays unset when there is no '?'. Headers are kept in arrival order.
RecordedRequest to_recorded(const Request& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    std::string_view target = request.target();
    auto query = target.find('?');
    recorded.path = std::string(target.substr(0, query));
    if (query != std::string_view::npos) recorded.query = std::string(target.substr(query + 1));
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    recorded.body = request.body();
    return recorded;
}

// Version and keep-alive follow the request. `prepare_payload` sets Content-Length from the body.
http::response<http::string_body> to_response(const Reply& reply, const Request& request) {
    http::response<http::string_body> response;
    response.version(request.version());
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = reply.body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// Two bytes, high byte first. For example, 1002 gives 0x03 then 0xEA.
std::string close_payload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

template <class Stream>
class Connection : public Closable, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Stream stream, std::shared_ptr<CloudState> state)
        : stream_(std::move(stream)),
          timer_(stream_.get_executor()),
          read_pause_(stream_.get_executor()),
          state_(std::move(state)) {}

    // `id_` is only set once `run` has started, so only registered connections unregister.
    ~Connection() override {
        if (id_) state_->remove_connection(*id_);
    }

    // `self` keeps the connection alive for as long as this coroutine runs.
    net::awaitable<void> run(std::shared_ptr<Connection> self) {
        // Registered through a weak pointer, so the registry does not keep the connection alive.
        id_ = state_->add_connection(self);
        try {
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                co_await stream_.async_handshake(net::ssl::stream_base::server, use_awaitable);
            }
            co_await serve_http();
        } catch (const boost::system::system_error&) {
            // The client went away or spoke nonsense: that ends this connection only.
            close_socket();
        }
    }

    void close() override { close_socket(); }

    // Its receive buffer shrinks as well, so that the agent's writes reach the point where
    // they wait within seconds, as they would behind a NAT that drops every packet.
    void stop_reading() {
        reading_stopped_ = true;
        boost::system::error_code ignored;
        // Errors are ignored; the read stop in `fill` holds either way.
        socket_of(stream_).set_option(net::socket_base::receive_buffer_size(STOPPED_RECEIVE_BUFFER), ignored);
    }

private:
    // The test's handle on a web socket. Its calls come from other threads, so each one is posted
    // to the connection's executor, and the weak pointer turns calls made after the connection is
    // gone into no-ops.
    class Link : public WsLink {
    public:
        Link(net::any_io_executor executor, std::weak_ptr<Connection> connection)
            : executor_(std::move(executor)), connection_(std::move(connection)) {}

        void send(FrameKind kind, std::string payload) override {
            net::post(executor_, [connection = connection_, kind, payload = std::move(payload)] {
                if (auto self = connection.lock()) self->enqueue(encode_server_frame(kind, payload), kind == FrameKind::Close);
            });
        }

        void drop() override {
            net::post(executor_, [connection = connection_] {
                if (auto self = connection.lock()) self->close_socket();
            });
        }

        void stop_reading() override {
            net::post(executor_, [connection = connection_] {
                if (auto self = connection.lock()) self->stop_reading();
            });
        }

    private:
        net::any_io_executor executor_;
        std::weak_ptr<Connection> connection_;
    };

    // One parser per request. `buffer_` outlives each one, so bytes read past the end of one
    // request stay for the next request or for the web-socket frames.
    net::awaitable<void> serve_http() {
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(HEADER_LIMIT);
            parser.body_limit(BODY_LIMIT);
            // Reading the header first lets a client that waits on "Expect: 100-continue" receive
            // the interim answer before it sends the body.
            co_await http::async_read_header(stream_, buffer_, parser, use_awaitable);
            // curl holds back a larger body until it hears this (or a second has passed).
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                co_await net::async_write(stream_, net::buffer(CONTINUE_LINE), use_awaitable);
            }
            co_await http::async_read(stream_, buffer_, parser, use_awaitable);
            Request request = parser.release();

            // An upgrade is not recorded as a request; it goes to `open_peer` instead, and the
            // connection never returns to HTTP.
            if (beast::websocket::is_upgrade(request)) {
                co_await serve_websocket(request);
                co_return;
            }

            Reply reply = state_->record_request(to_recorded(request));
            // A reply delay waits on `timer_`. If `close_socket` cancels it, the wait throws and
            // `run` catches the error.
            if (reply.delay.count() > 0) {
                timer_.expires_after(reply.delay);
                co_await timer_.async_wait(use_awaitable);
            }
            // The request is still recorded, but no answer is ever written.
            if (reply.never_answer) {
                co_await hold();
                co_return;
            }
            auto response = to_response(reply, request);
            co_await http::async_write(stream_, response, use_awaitable);
            // Without keep-alive the server ends the connection after answering, which is what
            // `finish` does.
            if (!response.keep_alive()) {
                co_await finish();
                co_return;
            }
        }
    }

    // Keeps the connection open and unanswered until the client gives up on it.
    net::awaitable<void> hold() {
        char scrap[READ_CHUNK];
        // Discards whatever arrives. The loop ends only by the exception thrown when the client
        // closes or the socket is closed.
        for (;;) co_await stream_.async_read_some(net::buffer(scrap), use_awaitable);
    }

    net::awaitable<void> serve_websocket(const Request& request) {
        auto key = request[http::field::sec_websocket_key];
        // Without a key no accept value can be computed, so the client gets a 400 and the
        // connection ends.
        if (key.empty()) {
            Reply refusal;
            refusal.status = 400;
            auto response = to_response(refusal, request);
            response.keep_alive(false);
            co_await http::async_write(stream_, response, use_awaitable);
            co_await finish();
            co_return;
        }
        // The configured handshake delay holds back the 101 response, not the reading of the
        // request.
        if (auto delay = state_->handshake_delay(request.target()); delay.count() > 0) {
            timer_.expires_after(delay);
            co_await timer_.async_wait(use_awaitable);
        }
        http::response<http::empty_body> response{http::status::switching_protocols, request.version()};
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::connection, "Upgrade");
        // The accept value is derived from the client's key.
        response.set(http::field::sec_websocket_accept, accept_key(key));
        co_await http::async_write(stream_, response, use_awaitable);

        // Only now may the test send: its frames must follow the handshake reply.
        auto recorded = to_recorded(request);
        // `peer_` must be set before `read_frames`, which uses it for every frame.
        peer_ = state_->open_peer(std::string(request.target()), std::move(recorded.headers),
                                  std::make_shared<Link>(stream_.get_executor(), this->weak_from_this()));
        co_await read_frames();
    }

    net::awaitable<void> fill(std::size_t size) {
        // Stopped: wait until the connection is closed; what was read already stays unread.
        if (reading_stopped_ && buffer_.size() < size) {
            read_pause_.expires_at(net::steady_timer::time_point::max());
            co_await read_pause_.async_wait(net::as_tuple(use_awaitable));
            throw boost::system::system_error(net::error::operation_aborted);
        }
        while (buffer_.size() < size) {
            // Asks for at least READ_CHUNK bytes. For example, needing 2 bytes with 0 buffered
            // prepares 16384, so one receive may bring several frames.
            auto space = buffer_.prepare(std::max(size - buffer_.size(), READ_CHUNK));
            buffer_.commit(co_await stream_.async_read_some(space, use_awaitable));
        }
    }

    const std::uint8_t* buffered() const { return static_cast<const std::uint8_t*>(buffer_.data().data()); }

    net::awaitable<void> read_frames() {
        std::optional<FrameKind> message_kind;  // set while a fragmented message is open
        std::string message;
        for (;;) {
            co_await fill(2);
            // The first two bytes are enough to know the full header length, including any
            // extended length and mask.
            auto size = header_size(buffered()[0], buffered()[1]);
            co_await fill(size);
            auto header = decode_header(buffered());
            bool control = is_control(header.opcode);
            // No extensions were negotiated, and a client must mask every frame.
            if (header.rsv != 0 || !header.masked || header.payload_length > FRAME_LIMIT ||
                (control && (!header.fin || header.payload_length > 125))) {
                co_return fail_protocol();
            }
            // Waits until the whole payload is buffered before consuming header and payload
            // together.
            co_await fill(size + header.payload_length);
            std::string payload(reinterpret_cast<const char*>(buffered()) + size, header.payload_length);
            buffer_.consume(size + header.payload_length);
            unmask(payload, header.mask);

            auto kind = kind_of(header.opcode);
            // A continuation takes the open message's kind and is appended to the text collected
            // so far.
            if (header.opcode == static_cast<std::uint8_t>(Opcode::Continuation)) {
                if (!message_kind) co_return fail_protocol();
                kind = message_kind;
                payload = std::move(message) + payload;
            } else if (!kind || (!control && message_kind)) {
                co_return fail_protocol();
            }
            // A non-final data frame is stored and the loop reads on. Control frames may arrive in
            // between without touching `message`.
            if (!control && !header.fin) {
                message_kind = kind;
                message = std::move(payload);
                continue;
            }
            if (!control) message_kind.reset();

            Frame frame{*kind, payload};
            peer_->record(frame);
            state_->frame_received(*peer_, frame);
            // A ping gets a pong only while the peer is set to answer pings.
            if (frame.kind == FrameKind::Ping && peer_->answers_pings()) answer_ping(payload);
            if (frame.kind == FrameKind::Close) {
                // Echo the status code, then the server ends the TCP connection.
                if (!close_sent_) enqueue(encode_server_frame(FrameKind::Close, payload.substr(0, 2)), true);
                end_after_flush();
                co_return;
            }
        }
    }

    void answer_ping(std::string payload) {
        auto delay = state_->pong_delay(peer_->target());
        // With no delay the pong is queued at once.
        if (delay.count() == 0) return enqueue(encode_server_frame(FrameKind::Pong, payload), false);
        // The timer is kept alive by its own handler. The weak pointer drops the pong if the
        // connection is gone by then.
        auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), delay);
        timer->async_wait([timer, connection = this->weak_from_this(), payload](boost::system::error_code error) {
            auto self = connection.lock();
            if (!error && self) self->enqueue(encode_server_frame(FrameKind::Pong, payload), false);
        });
    }

    // Sends close code 1002 and then ends the connection once the outbox has been written.
    void fail_protocol() {
        enqueue(encode_server_frame(FrameKind::Close, close_payload(PROTOCOL_ERROR)), true);
        end_after_flush();
    }

    void enqueue(std::string frame, bool is_close) {
        // Once closing has started, nothing more is queued, so frames that come after a close or a
        // protocol failure are dropped.
        if (closed_ || finishing_) return;
        // Stays true once any close frame has been queued.
        close_sent_ = close_sent_ || is_close;
        outbox_.push_back(std::move(frame));
        start_writer();
    }

    void end_after_flush() {
        finishing_ = true;
        start_writer();
    }

    void start_writer() {
        // Only one writer coroutine runs at a time. This keeps frames in order and avoids
        // overlapping writes on one stream, which Asio does not allow.
        if (writing_) return;
        writing_ = true;
        net::co_spawn(stream_.get_executor(), write_outbox(this->shared_from_this()), net::detached);
    }

    // `self` keeps the connection alive until the outbox has been written.
    net::awaitable<void> write_outbox([[maybe_unused]] std::shared_ptr<Connection> self) {
        try {
            // Frames queued while a write is in progress are picked up here, because
            // `start_writer` returns early while `writing_` is set.
            while (!outbox_.empty()) {
                std::string frame = std::move(outbox_.front());
                outbox_.pop_front();
                co_await net::async_write(stream_, net::buffer(frame), use_awaitable);
            }
        } catch (const boost::system::system_error&) {
            close_socket();
        }
        writing_ = false;
        // `finish` runs only once the outbox is empty, so a queued close frame goes out before the
        // connection ends.
        if (finishing_ && !closed_) co_await finish();
    }

    // Ends the connection as a server should: TLS close_notify first, then the socket.
    net::awaitable<void> finish() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // Bounds the TLS shutdown. If the client never answers close_notify, the timer closes
            // the socket, which aborts the shutdown.
            timer_.expires_after(TLS_SHUTDOWN_TIME);
            timer_.async_wait([self = this->shared_from_this()](boost::system::error_code error) {
                if (!error) self->close_socket();
            });
            // `as_tuple` keeps a failed shutdown from throwing, so the socket is still closed
            // below.
            co_await stream_.async_shutdown(net::as_tuple(use_awaitable));
        }
        close_socket();
    }

    void close_socket() {
        // Guarded so that it can run more than once; read errors, write errors, `Link::drop`,
        // timeouts and shutdown all reach it.
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_of(stream_).shutdown(tcp::socket::shutdown_both, ignored);
        socket_of(stream_).close(ignored);
        // Cancelling the timers ends a pending reply or handshake delay and wakes a parked `fill`,
        // each with operation_aborted.
        timer_.cancel();
        read_pause_.cancel();
        if (peer_) peer_->mark_disconnected();
    }

    Stream stream_;
    beast::flat_buffer buffer_;
    net::steady_timer timer_;
    net::steady_timer read_pause_;
    std::shared_ptr<CloudState> state_;
    std::optional<std::uint64_t> id_;
    std::shared_ptr<FakeWsPeer> peer_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool close_sent_ = false;
    bool finishing_ = false;
    bool closed_ = false;
    bool reading_stopped_ = false;
};

template <class Stream>
void start(Stream stream, std::shared_ptr<CloudState> state) {
    auto executor = stream.get_executor();
    auto connection = std::make_shared<Connection<Stream>>(std::move(stream), std::move(state));
    // The connection is passed to `run` as its own argument, so the coroutine frame holds the
    // first strong reference.
    net::co_spawn(executor, connection->run(connection), net::detached);
}

}  // namespace

// The TLS handshake itself happens in `run`, on the connection's executor.
void serve_tls(tcp::socket socket, net::ssl::context& tls, std::shared_ptr<CloudState> state) {
    start(TlsStream(std::move(socket), tls), std::move(state));
}

void serve_plain(tcp::socket socket, std::shared_ptr<CloudState> state) {
    start(std::move(socket), std::move(state));
}

}  // namespace tolvik::test::detail
