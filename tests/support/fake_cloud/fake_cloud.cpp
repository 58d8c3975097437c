/*
 * Runs the fake cloud's two loopback listeners on one I/O thread owned by Impl: a TLS acceptor on
 * the requested port and a plain one on an ephemeral port. Each acceptor is driven by an
 * accept_loop coroutine that hands every accepted socket to the connection code, together with the
 * shared CloudState. The test-facing members only forward to CloudState, which holds the scripted
 * replies, the recorded requests and the web-socket peers. Shutdown follows a fixed order: peers
 * are detached, acceptors and connections are closed on the I/O thread, and then the destructor
 * waits for the connections to drain before stopping and joining the thread.
 */
#include "support/fake_cloud/fake_cloud.hpp"

#include "support/fake_cloud/cloud_state.hpp"
#include "support/fake_cloud/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace tolvik::test {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long the connections get to wind down before the cloud's thread is stopped anyway.
constexpr auto SHUTDOWN_TIME = std::chrono::seconds(2);

void listen(tcp::acceptor& acceptor, std::uint16_t port) {
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
}

template <class Serve>
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Serve serve) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        // Closing the acceptor from the destructor's posted handler aborts the pending accept, and
        // either sign ends the loop instead of retrying on a closed acceptor. Any other accept
        // error is skipped and accepting goes on.
        if (error == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (error) continue;
        // Small frames go out at once, not behind the peer's delayed acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // serve returns at once, so the loop is back to accepting while the connection runs on its
        // own.
        serve(std::move(socket));
    }
}

}  // namespace

// Declared in this order so that the I/O context, and the connections it still holds,
// go before the TLS context they were made from.
struct FakeCloud::Impl {
    net::ssl::context tls{net::ssl::context::tls_server};
    // A concurrency hint of one, matching the single thread that runs this context.
    net::io_context io{1};
    tcp::acceptor tls_acceptor{io};
    tcp::acceptor plain_acceptor{io};
    // Keeps io.run() from returning when no handler is pending for a moment. The destructor resets
    // it before stopping the context.
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<detail::CloudState> state;
    // Kept apart from the acceptors, which belong to the cloud's thread.
    std::uint16_t tls_port = 0;
    std::uint16_t plain_port = 0;
    std::thread thread;
};

// The certificate and key are loaded and both ports are read back before the thread starts, so
// port() and plain_port() read values that never change afterwards.
FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
    const auto& ca = TestCa::get();
    impl_->tls.use_certificate_chain_file(ca.cert_file.string());
    impl_->tls.use_private_key_file(ca.key_file.string(), net::ssl::context::pem);
    impl_->state = std::make_shared<detail::CloudState>(options);
    listen(impl_->tls_acceptor, options.port);
    listen(impl_->plain_acceptor, 0);
    impl_->tls_port = impl_->tls_acceptor.local_endpoint().port();
    impl_->plain_port = impl_->plain_acceptor.local_endpoint().port();

    // Each connection gets a copy of the state pointer and so keeps the state alive. tls is
    // captured by reference, which holds only because Impl's member order destroys io before the
    // TLS context.
    auto state = impl_->state;
    auto& tls = impl_->tls;
    net::co_spawn(impl_->io,
                  accept_loop(impl_->tls_acceptor,
                              [state, &tls](tcp::socket socket) { detail::serve_tls(std::move(socket), tls, state); }),
                  net::detached);
    net::co_spawn(impl_->io,
                  accept_loop(impl_->plain_acceptor,
                              [state](tcp::socket socket) { detail::serve_plain(std::move(socket), state); }),
                  net::detached);
    // Started last, once both loops are queued, so the thread only sees members that are fully set
    // up. impl_ stays valid until the destructor has joined it.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeCloud::~FakeCloud() {
    // Detaching first makes later sends through peers that a test still holds into no-ops while
    // the context winds down.
    impl_->state->detach_peers();
    // The acceptors belong to the I/O thread, so they are closed there, which also aborts both
    // accept loops.
    net::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->tls_acceptor.close(ignored);
        impl->plain_acceptor.close(ignored);
        impl->state->close_connections();
    });
    // Waits at most SHUTDOWN_TIME, two seconds; whatever is still open after that is cut off by
    // io.stop().
    impl_->state->wait_until_no_connections(SHUTDOWN_TIME);
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeCloud::port() const { return impl_->tls_port; }

std::uint16_t FakeCloud::plain_port() const { return impl_->plain_port; }

std::string FakeCloud::api_base_url() const { return "https://localhost:" + std::to_string(port()); }

std::string FakeCloud::broker_base_url() const { return "wss://localhost:" + std::to_string(port()); }

void FakeCloud::reply(std::string method, std::string path, Reply reply) {
    // The last argument marks the reply as one-shot: false here, true in reply_once.
    impl_->state->reply(std::move(method), std::move(path), std::move(reply), false);
}

void FakeCloud::reply_once(std::string method, std::string path, Reply reply) {
    impl_->state->reply(std::move(method), std::move(path), std::move(reply), true);
}

// std::nullopt means no filter, so every recorded request is returned.
std::vector<RecordedRequest> FakeCloud::requests() const { return impl_->state->requests(std::nullopt); }

std::vector<RecordedRequest> FakeCloud::requests(std::string_view method, std::string_view path) const {
    return impl_->state->requests(std::pair{method, path});
}

std::optional<RecordedRequest> FakeCloud::wait_for_request(std::string_view method, std::string_view path,
                                                           std::chrono::milliseconds timeout, std::size_t nth) {
    return impl_->state->wait_for_request(method, path, timeout, nth);
}

std::vector<std::string> FakeCloud::broker_handshake_targets() const {
    return impl_->state->broker_handshake_targets();
}

std::shared_ptr<FakeWsPeer> FakeCloud::wait_for_broker(std::chrono::milliseconds timeout, std::size_t nth) {
    return impl_->state->wait_for_broker(timeout, nth);
}

void FakeCloud::broker_answers_pings(bool on) { impl_->state->broker_answers_pings(on); }

// TLS URLs use the host name localhost, while the plain one uses the numeric loopback address the
// listener is bound to.
std::string FakeCloud::channel_url(std::string_view name, bool tls) const {
    if (tls) return "wss://localhost:" + std::to_string(port()) + "/channels/" + std::string(name);
    return "ws://127.0.0.1:" + std::to_string(plain_port()) + "/channels/" + std::string(name);
}

std::shared_ptr<FakeWsPeer> FakeCloud::wait_for_channel(std::string_view name, std::chrono::milliseconds timeout,
                                                        std::size_t nth) {
    return impl_->state->wait_for_channel(name, timeout, nth);
}

void FakeCloud::channel_answers_pings(std::string_view name, bool on) { impl_->state->channel_answers_pings(name, on); }

void FakeCloud::channel_handshake_delay(std::string_view name, std::chrono::milliseconds delay) {
    impl_->state->channel_handshake_delay(name, delay);
}

void FakeCloud::channel_pong_delay(std::string_view name, std::chrono::milliseconds delay) {
    impl_->state->channel_pong_delay(name, delay);
}

}  // namespace tolvik::test
