/*
 * Provides a blocking web-socket client for tests, built on Beast. WsTestClient picks a TLS or
 * plain Client from the URL scheme. The Client constructor resolves, connects and runs the TLS and
 * web-socket handshakes synchronously, and only then starts a thread that runs the io_context.
 * From then on, each send, ping, close or read is started as an asynchronous operation on that
 * thread while the caller blocks on a future with the timeout. Pong payloads arrive through the
 * control callback on the io thread and are kept under a mutex in Impl.
 */
#include "support/fake_cloud/ws_test_client.hpp"

#include "support/test_ca.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvik::test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// An operation's error as a value, handed over under the promise's own lock. A failure carried
// in a use_future future as an exception would be released on the client's thread while the
// test reads it, through a reference count the thread sanitizer cannot see.
using Outcome = std::future<boost::system::error_code>;

// The operation receives a handler that stores only the error code, dropping extra arguments such
// as byte counts. Because the handler shares ownership of the promise, a late completion after a
// timeout still has a valid promise.
template <class Start>
Outcome start(Start&& operation) {
    auto promise = std::make_shared<std::promise<boost::system::error_code>>();
    auto outcome = promise->get_future();
    operation([promise](boost::system::error_code error, auto&&...) { promise->set_value(error); });
    return outcome;
}

// Waits for an operation and throws its error.
void await(Outcome& outcome, std::chrono::milliseconds timeout) {
    // After a timeout the operation is still pending on the client's thread; only the wait is
    // abandoned.
    if (outcome.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
    if (const auto error = outcome.get()) throw boost::system::system_error(error);
}

}  // namespace

// Hides whether the stream is TLS or plain, and holds the pong list that both kinds share.
class WsTestClient::Impl {
public:
    virtual ~Impl() = default;
    virtual void fragment(std::size_t frame_size) = 0;
    virtual void write(const std::string& data, bool binary) = 0;
    virtual void ping(const std::string& payload) = 0;
    virtual void close(std::uint16_t code) = 0;
    virtual WsReadOutcome read() = 0;

    std::vector<std::string> pongs() const {
        std::lock_guard lock(mutex_);
        return pongs_;
    }

protected:
    void add_pong(std::string payload) {
        std::lock_guard lock(mutex_);
        pongs_.push_back(std::move(payload));
    }

private:
    // add_pong runs on the io thread while pongs() is called from the test's thread.
    mutable std::mutex mutex_;
    std::vector<std::string> pongs_;
};

namespace {

template <class Stream>
class Client : public WsTestClient::Impl {
public:
    Client(const boost::urls::url_view& url, std::chrono::milliseconds timeout) : timeout_(timeout) {
        auto host = std::string(url.host());
        auto port = std::string(url.port());
        auto target = std::string(url.encoded_target());
        if (target.empty()) target = "/";

        // All of this setup runs on the constructing thread before the io thread exists, so
        // nothing else touches the stream yet.
        auto endpoints = tcp::resolver(io_).resolve(host, port);
        if constexpr (std::is_same_v<Stream, websocket::stream<net::ssl::stream<tcp::socket>>>) {
            tls_.load_verify_file(TestCa::get().ca_file.string());
            stream_.emplace(io_, tls_);
            auto& tls_stream = stream_->next_layer();
            tls_stream.set_verify_mode(net::ssl::verify_peer);
            tls_stream.set_verify_callback(net::ssl::host_name_verification(host));
            // SNI is set before the TLS handshake; host_name_verification checks the certificate
            // against the same host.
            SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str());
            net::connect(tls_stream.next_layer(), endpoints);
            tls_stream.handshake(net::ssl::stream_base::client);
        } else {
            stream_.emplace(io_);
            net::connect(stream_->next_layer(), endpoints);
        }
        // The Host header is host:port, and the target defaults to "/" when the URL has none.
        stream_->handshake(host + ":" + port, target);
        // Control frames surface only while a read is in progress, and the callback runs on the io
        // thread.
        stream_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong) add_pong(std::string(payload));
        });
        // The work guard keeps run() from returning while no operation is pending.
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Client() override {
        // The close is posted so that it runs on the io thread alongside any pending operation,
        // which closing the socket aborts. Resetting work_ then lets run() return and the join
        // finish.
        net::post(io_, [this] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*stream_).close(ignored);
        });
        work_.reset();
        thread_.join();
    }

    void fragment(std::size_t frame_size) override {
        // This applies only to messages written afterwards, which go out in frames of at most
        // frame_size bytes.
        stream_->auto_fragment(true);
        stream_->write_buffer_bytes(frame_size);
    }

    void write(const std::string& data, bool binary) override {
        // The binary flag is set before the write, so it picks the message's opcode.
        stream_->binary(binary);
        auto done = start([&](auto handler) { stream_->async_write(net::buffer(data), std::move(handler)); });
        await(done, timeout_);
    }

    void ping(const std::string& payload) override {
        auto done = start([&](auto handler) { stream_->async_ping(websocket::ping_data(payload), std::move(handler)); });
        await(done, timeout_);
    }

    void close(std::uint16_t code) override {
        auto done = start([&](auto handler) { stream_->async_close(websocket::close_reason(code), std::move(handler)); });
        await(done, timeout_);
    }

    // Sorts the result into three cases: success gives the message and its binary flag, a
    // completed closing handshake gives closed_by_peer with the peer's code, and anything else
    // gives the error text.
    WsReadOutcome read() override {
        WsReadOutcome outcome;
        beast::flat_buffer buffer;
        auto done = start([&](auto handler) { stream_->async_read(buffer, std::move(handler)); });
        if (done.wait_for(timeout_) != std::future_status::ready) {
            outcome.error = "timed out";
            return outcome;
        }
        const auto error = done.get();
        if (!error) {
            outcome.message = beast::buffers_to_string(buffer.data());
            outcome.binary = stream_->got_binary();
        } else if (error == websocket::error::closed) {
            outcome.closed_by_peer = true;
            outcome.close_code = stream_->reason().code;
        } else {
            outcome.error = error.message();
        }
        return outcome;
    }

private:
    std::chrono::milliseconds timeout_;
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
    net::ssl::context tls_{net::ssl::context::tls_client};
    // The stream is optional so it can be built after tls_ is configured, since the TLS stream
    // takes the context at construction.
    std::optional<Stream> stream_;
    std::thread thread_;
};

}  // namespace

// Only the "wss" scheme selects TLS; any other scheme that parses uses plain TCP.
WsTestClient::WsTestClient(const std::string& url, std::chrono::milliseconds timeout) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::runtime_error("not a URL: " + url);
    if (parsed->scheme() == "wss") {
        impl_ = std::make_unique<Client<websocket::stream<net::ssl::stream<tcp::socket>>>>(*parsed, timeout);
    } else {
        impl_ = std::make_unique<Client<websocket::stream<tcp::socket>>>(*parsed, timeout);
    }
}

WsTestClient::~WsTestClient() = default;

// Each call forwards to the Impl chosen at construction.
void WsTestClient::fragment(std::size_t frame_size) { impl_->fragment(frame_size); }
void WsTestClient::send_text(const std::string& text) { impl_->write(text, false); }
void WsTestClient::send_binary(const std::string& data) { impl_->write(data, true); }
void WsTestClient::ping(const std::string& payload) { impl_->ping(payload); }
void WsTestClient::close(std::uint16_t code) { impl_->close(code); }
WsReadOutcome WsTestClient::read() { return impl_->read(); }
std::vector<std::string> WsTestClient::pongs() const { return impl_->pongs(); }

}  // namespace tolvik::test
