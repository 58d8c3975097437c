/*
 * Implements WebSocketConnection on Beast. connect parses the URL, makes a strand, and runs
 * open_on_strand there: it builds a plain or TLS stream, opens it under a deadline, then spawns
 * read_frames. The reader fills the shared queue until it is full and pushes control frames from
 * Beast's callback. next_frame pops from that queue. Two timers act as wake-up signals between the
 * two sides: frame_ready and space_free are cancelled, never left to expire. Every public call
 * crosses to the strand through run_on or dispatch. The Impl is shared by the handle, the reader
 * and pending deadline handlers, so it lasts as long as any of them.
 */
#include "platform/websocket.hpp"

#include "platform/trust_store.hpp"
#include "platform/websocket_queue.hpp"
#include "runtime/fair_mutex.hpp"
#include "runtime/run_on.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <string_view>

namespace tolvik::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Strand = net::strand<net::any_io_executor>;
using beast::error_code;

// Awaits give their error codes back in a tuple instead of throwing, so each failure is handled as
// a value.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// Everything of one connection lives on its strand: the reader, the sends, the waits for
// a frame and the drop, so that none of them ever runs beside another.
struct WebSocketConnection::Impl {
    Impl(Strand strand, std::unique_ptr<ssl::context> tls_context)
        : strand(strand),
          tls_context(std::move(tls_context)),
          queue(WebSocketConnection::QUEUE_CAPACITY, WebSocketConnection::QUEUE_BYTES),
          frame_ready(strand),
          space_free(strand) {}
    // StreamImpl objects are owned through shared_ptr<Impl>, so destruction must be virtual.
    virtual ~Impl() = default;

    // Supplied by StreamImpl for a plain or a TLS stream, all called only on the strand.
    virtual net::awaitable<error_code> open(std::string host, std::string port, std::string host_header,
                                            std::string target) = 0;
    virtual net::awaitable<std::pair<error_code, bool>> read_one(beast::flat_buffer& buffer) = 0;
    virtual net::awaitable<error_code> write_text(std::string_view text) = 0;
    virtual net::awaitable<error_code> write_ping(const websocket::ping_data& payload) = 0;
    virtual void close_socket() = 0;

    // Ends the TCP connection; whatever waits on it ends with an error. On the strand.
    void drop_now() {
        // The deadline handler and the handle may both drop; only the first call acts.
        if (dropped) return;
        dropped = true;
        close_socket();
        // Wakes a reader waiting for room, which then sees `dropped` and finishes with Error; a
        // read in progress fails on the closed socket instead.
        space_free.cancel();
    }

    void push_data(WsFrame frame) {
        queue.push_data(std::move(frame));
        // Cancelling wakes a next_on_strand that is waiting; it ignores why its wait ended.
        frame_ready.cancel();
        if (arrivals) arrivals->set(true);
    }

    void push_control(WsFrameKind kind, std::string_view payload) {
        queue.push_control(kind, payload);
        frame_ready.cancel();
        if (arrivals) arrivals->set(true);
    }

    void finish(WsFrame frame) {
        // Kept outside the queue so that every call after the queue empties returns it again.
        last = std::move(frame);
        frame_ready.cancel();
    }

    Strand strand;
    // Built before the stream that uses it, and gone only after it.
    std::unique_ptr<ssl::context> tls_context;
    WsFrameQueue queue;
    std::optional<WsFrame> last;  // End or Error, once the reader has stopped
    // frame_ready and space_free are used as events: a waiter sets a far or limited expiry, and
    // the other side cancels to wake it.
    net::steady_timer frame_ready;
    net::steady_timer space_free;
    runtime::FairMutex<bool> send_turn;
    // Null until notify_arrivals gives one.
    std::shared_ptr<runtime::Watch<bool>> arrivals;
    bool dropped = false;
};

namespace {

WsFrameKind kind_of(websocket::frame_type type) {
    switch (type) {
        case websocket::frame_type::ping: return WsFrameKind::Ping;
        case websocket::frame_type::pong: return WsFrameKind::Pong;
        case websocket::frame_type::close: break;
    }
    // Close is also the result for any frame type not listed above.
    return WsFrameKind::Close;
}

template <class Stream>
struct StreamImpl final : WebSocketConnection::Impl {
    StreamImpl(Strand strand, std::size_t message_limit) requires std::is_same_v<Stream, beast::tcp_stream>
        : Impl(strand, nullptr), ws(strand) {
        set_up(message_limit);
    }

    StreamImpl(Strand strand, std::size_t message_limit, std::unique_ptr<ssl::context> context,
               const std::string& host)
        requires(!std::is_same_v<Stream, beast::tcp_stream>)
        : Impl(strand, std::move(context)), ws(strand, *tls_context) {
        // SNI names the host; an address literal is never sent as a server name.
        error_code ec;
        net::ip::make_address(host, ec);
        // make_address fails only for a name, and only then is the name sent as SNI.
        if (ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
        ws.next_layer().set_verify_mode(ssl::verify_peer);
        // The peer's certificate must both chain to the trust store and match `host`.
        ws.next_layer().set_verify_callback(ssl::host_name_verification(host));
        set_up(message_limit);
    }

    void set_up(std::size_t message_limit) {
        // A longer message makes the read fail, which the reader turns into an Error entry.
        ws.read_message_max(message_limit);
        // Ping, pong and close frames reach the queue through this callback while a read is
        // running on the strand; the reader still answers them itself.
        ws.control_callback([this](websocket::frame_type type, std::string_view payload) {
            push_control(kind_of(type), payload);
        });
    }

    net::awaitable<error_code> open(std::string host, std::string port, std::string host_header,
                                    std::string target) override {
        tcp::resolver resolver(strand);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
        if (resolve_error) co_return resolve_error;
        // The connect would open a socket that a passed deadline has closed already.
        if (dropped) co_return net::error::timed_out;
        // Tries each resolved endpoint in turn until one connects.
        auto [connect_error, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, tuple_awaitable);
        if (connect_error) co_return connect_error;
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            auto [tls_error] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (tls_error) co_return tls_error;
        }
        // host_header keeps an explicit port, e.g. "h:8443".
        auto [handshake_error] = co_await ws.async_handshake(host_header, target, tuple_awaitable);
        co_return handshake_error;
    }

    net::awaitable<std::pair<error_code, bool>> read_one(beast::flat_buffer& buffer) override {
        auto [ec, size] = co_await ws.async_read(buffer, tuple_awaitable);
        // got_text tells a text message from a binary one.
        co_return std::pair{ec, ws.got_text()};
    }

    net::awaitable<error_code> write_text(std::string_view text) override {
        // Sets the message type before each write; only text is written through this.
        ws.text(true);
        // The buffer points into the caller's string, which stays alive in the calling coroutine
        // until this await ends.
        auto [ec, size] = co_await ws.async_write(net::buffer(text.data(), text.size()), tuple_awaitable);
        co_return ec;
    }

    net::awaitable<error_code> write_ping(const websocket::ping_data& payload) override {
        auto [ec] = co_await ws.async_ping(payload, tuple_awaitable);
        co_return ec;
    }

    void close_socket() override {
        auto& socket = beast::get_lowest_layer(ws).socket();
        error_code ignored;
        // Errors are ignored because the socket may already be closed; closing makes pending
        // operations end with an error.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    websocket::stream<Stream> ws;
};

// Closes the connection when the step that it guards is still waiting on the peer at the
// limit; the step then ends with an error. A Beast operation is never cancelled half-way
// and its stream used again: once a step has overrun, the connection is over. Made, passed
// and destroyed on the connection's strand.
class Deadline {
public:
    Deadline(const std::shared_ptr<WebSocketConnection::Impl>& self, std::chrono::seconds limit)
        : state_(std::make_shared<State>(self->strand)) {
        state_->timer.expires_after(limit);
        // The handler holds `state` and `self`, so both outlive the Deadline if the timer has
        // already fired.
        state_->timer.async_wait([state = state_, self](error_code ec) {
            // `over` covers a handler already queued when the destructor cancelled the timer: it
            // no longer drops the connection.
            if (ec || state->over) return;
            state->passed = true;
            self->drop_now();
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        state_->over = true;
        state_->timer.cancel();
    }

    bool passed() const { return state_->passed; }

private:
    struct State {
        explicit State(const Strand& strand) : timer(strand) {}
        net::steady_timer timer;
        bool over = false;
        bool passed = false;
    };
    std::shared_ptr<State> state_;
};

// E.g. "the write did not finish within 10 s; the connection is closed".
std::string overrun(std::string_view step, std::chrono::seconds limit) {
    return std::string(step) + " did not finish within " + std::to_string(limit.count()) +
           " s; the connection is closed";
}

net::awaitable<void> read_frames(std::shared_ptr<WebSocketConnection::Impl> self) {
    beast::flat_buffer buffer;
    for (;;) {
        while (!self->queue.has_room() && !self->dropped) {
            // Never expires on its own; only push-room from next_on_strand or drop_now ends the
            // wait.
            self->space_free.expires_at(net::steady_timer::time_point::max());
            co_await self->space_free.async_wait(tuple_awaitable);
        }
        if (self->dropped) {
            self->finish({WsFrameKind::Error, "the connection was dropped"});
            co_return;
        }
        auto [ec, text] = co_await self->read_one(buffer);
        // The closing handshake finished: the reader ends with End instead of Error.
        if (ec == websocket::error::closed) {
            self->finish({WsFrameKind::End, {}});
            co_return;
        }
        if (ec) {
            self->finish({WsFrameKind::Error, ec.message()});
            co_return;
        }
        self->push_data({text ? WsFrameKind::Text : WsFrameKind::Binary, beast::buffers_to_string(buffer.data())});
        // Cleared so the next message starts in an empty buffer.
        buffer.clear();
    }
}

struct Target {
    bool tls;
    std::string host;  // for resolution, SNI and verification: no brackets around IPv6
    std::string port;
    std::string host_header;
    std::string target;
};

Result<Target> target_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("invalid web-socket URL \"" + std::string(url) + "\": " + parsed.error().message());
    Target out;
    if (parsed->scheme_id() == boost::urls::scheme::ws) {
        out.tls = false;
    } else if (parsed->scheme_id() == boost::urls::scheme::wss) {
        out.tls = true;
    } else {
        return fail("unsupported web-socket URL scheme \"" + std::string(parsed->scheme()) + "\"");
    }
    out.host = parsed->host_address();
    if (out.host.empty()) return fail("web-socket URL without a host: \"" + std::string(url) + "\"");
    // A missing port becomes 443 for wss and 80 for ws.
    out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
    out.host_header = parsed->encoded_host_and_port();
    out.target = parsed->encoded_target();
    if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
    return out;
}

// What run_on hands back must be default-constructible, so the strand-side steps report
// an opened connection or a failure text instead of a Result.
struct Opened {
    std::shared_ptr<WebSocketConnection::Impl> impl;
    std::string error;
};

// Empty when the frame went out.
using SendFailure = std::optional<std::string>;

net::awaitable<Opened> open_on_strand(Strand strand, Target target, std::size_t message_limit) {
    std::shared_ptr<WebSocketConnection::Impl> impl;
    if (target.tls) {
        // The trust store is the one the HTTP client uses, parsed once for the whole agent
        // (the system's is about a megabyte once parsed); the context around it is small.
        X509_STORE* store = shared_trust_store();
        if (store == nullptr) co_return Opened{nullptr, "cannot load the trust store"};
        auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
        // Hands the new reference from shared_trust_store to the context.
        SSL_CTX_set_cert_store(context->native_handle(), store);
        impl = std::make_shared<StreamImpl<beast::ssl_stream<beast::tcp_stream>>>(strand, message_limit,
                                                                                   std::move(context), target.host);
    } else {
        impl = std::make_shared<StreamImpl<beast::tcp_stream>>(strand, message_limit);
    }
    error_code ec;
    bool overran = false;
    {
        // The scope destroys the deadline, and so cancels its timer, before the result is checked.
        Deadline deadline(impl, WebSocketConnection::OPEN_DEADLINE);
        ec = co_await impl->open(target.host, target.port, target.host_header, target.target);
        overran = deadline.passed();
    }
    if (ec || overran) {
        // A failed or overrun open never hands out the connection; its socket is closed here.
        impl->close_socket();
        co_return Opened{nullptr, overran ? overrun("the opening", WebSocketConnection::OPEN_DEADLINE) : ec.message()};
    }
    // The reader shares the Impl, so it keeps running after this coroutine returns.
    net::co_spawn(strand, read_frames(impl), net::detached);
    co_return Opened{impl, {}};
}

net::awaitable<SendFailure> send_on_strand(std::shared_ptr<WebSocketConnection::Impl> self, bool ping,
                                            std::string data) {
    // The turn is held until this coroutine returns, so a second send waits until the first has
    // finished.
    auto turn = co_await self->send_turn.lock();
    if (self->dropped) co_return "the connection was dropped";
    // Ping payloads are limited by Beast's fixed control-frame buffer.
    if (ping && data.size() > websocket::ping_data::static_capacity) co_return "ping payload too long";
    Deadline deadline(self, WebSocketConnection::WRITE_DEADLINE);
    error_code ec;
    if (ping) {
        ec = co_await self->write_ping(websocket::ping_data(data.data(), data.size()));
    } else {
        ec = co_await self->write_text(data);
    }
    // Checked before `ec`, so an overrun reports the deadline rather than the closed-socket error
    // it causes.
    if (deadline.passed()) co_return overrun("the write", WebSocketConnection::WRITE_DEADLINE);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

net::awaitable<std::optional<WsFrame>> next_on_strand(std::shared_ptr<WebSocketConnection::Impl> self,
                                                      std::chrono::milliseconds limit) {
    // Waits only when nothing is queued and the reader has not ended.
    if (self->queue.empty() && !self->last) {
        self->frame_ready.expires_after(limit);
        co_await self->frame_ready.async_wait(tuple_awaitable);
        // A new frame also ends the wait early; only a cancellation from outside counts.
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
            throw boost::system::system_error(net::error::operation_aborted);
        }
    }
    // Queued entries come before the final End or Error.
    if (auto frame = self->queue.pop()) {
        // Taking an entry may make room for a reader waiting on space_free.
        self->space_free.cancel();
        co_return frame;
    }
    // Nothing when the limit passed with no entry and the reader still running.
    co_return self->last;
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;

WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&& other) noexcept {
    if (this != &other) {
        // The connection being replaced is dropped first.
        drop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// A moved-from handle has no impl_, so it drops nothing.
WebSocketConnection::~WebSocketConnection() { drop(); }

net::awaitable<Result<WebSocketConnection>> WebSocketConnection::connect(std::string url, std::size_t message_limit) {
    auto target = target_of(url);
    if (!target) co_return fail(std::move(target).error());
    // Each connection gets its own strand on the caller's executor.
    Strand strand = net::make_strand(co_await net::this_coro::executor);
    auto opened = co_await runtime::run_on(strand, open_on_strand(strand, std::move(*target), message_limit));
    if (!opened.impl) co_return fail(std::move(opened.error));
    co_return WebSocketConnection(std::move(opened.impl));
}

net::awaitable<Result<void>> WebSocketConnection::send_text(std::string text) {
    auto failure =
        co_await runtime::run_on(impl_->strand, send_on_strand(impl_, false, std::move(text)));
    if (failure) co_return fail(std::move(*failure));
    co_return Result<void>{};
}

net::awaitable<Result<void>> WebSocketConnection::send_ping(std::string payload) {
    auto failure =
        co_await runtime::run_on(impl_->strand, send_on_strand(impl_, true, std::move(payload)));
    if (failure) co_return fail(std::move(*failure));
    co_return Result<void>{};
}

net::any_io_executor WebSocketConnection::executor() const { return impl_->strand; }

net::awaitable<std::optional<WsFrame>> WebSocketConnection::next_frame(std::chrono::milliseconds limit) {
    co_return co_await runtime::run_on(impl_->strand, next_on_strand(impl_, limit));
}

void WebSocketConnection::notify_arrivals(std::shared_ptr<runtime::Watch<bool>> arrivals) {
    // The reader reads `arrivals` on the strand, so it is replaced there.
    net::dispatch(impl_->strand, [impl = impl_, arrivals = std::move(arrivals)]() mutable {
        impl->arrivals = std::move(arrivals);
        if (impl->arrivals && !impl->queue.empty()) impl->arrivals->set(true);
    });
}

void WebSocketConnection::drop() {
    if (!impl_) return;
    // Runs on the strand and may finish after this returns.
    net::dispatch(impl_->strand, [impl = impl_] { impl->drop_now(); });
}

}  // namespace tolvik::platform
