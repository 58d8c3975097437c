/*
 * Plays each fuzz input over a real socket, inside a private io_context run on the calling thread.
 * serve_engine_reply puts a unix-socket acceptor in front of the client coroutine, and that
 * acceptor answers every request with one fixed reply. play_tcp_connection connects a loopback TCP
 * pair, gives one end to the code under test and gives the other to a sender that writes the
 * request and then reads until close. Both tasks are spawned on runtime::task_strand with
 * abort_on_failure. io.run returns only once every task has ended, so each peer wait is bounded by
 * PEER_PATIENCE and the acceptor is closed after the client finishes.
 */
#include "support/loopback.hpp"

#include "runtime/task_strand.hpp"
#include "support/temp_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>

#include <unistd.h>
#include <exception>

namespace tolvik::fuzz {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using local = net::local::stream_protocol;
using tcp = net::ip::tcp;

namespace {

// The peer side never waits longer than this for the code under test.
constexpr std::chrono::seconds PEER_PATIENCE{5};

// An exception out of a task is a fault of the code under test, as a crash would be.
void abort_on_failure(std::exception_ptr failure) {
    // A null failure means the coroutine completed normally, so only a thrown exception aborts.
    if (failure) std::abort();
}

// Answers every connection the same way until the acceptor is closed.
net::awaitable<void> answer_each(local::acceptor& acceptor, std::string reply) {
    for (;;) {
        auto [accept_ec, peer] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        // Closing the acceptor after the client finishes fails this pending accept, which ends the
        // loop and lets io.run return.
        if (accept_ec) co_return;
        std::string head;
        // The head is read only to let the client finish sending, since the reply never depends on
        // it; the timer bounds a client that never ends its head, and whichever finishes first
        // cancels the other.
        co_await (net::async_read_until(peer, net::dynamic_buffer(head), "\r\n\r\n", net::as_tuple(net::use_awaitable)) ||
                  net::steady_timer(peer.get_executor(), PEER_PATIENCE).async_wait(net::as_tuple(net::use_awaitable)));
        co_await net::async_write(peer, net::buffer(reply), net::as_tuple(net::use_awaitable));
        boost::system::error_code ignored;
        // Shutting down marks the end of the reply for a reader that waits for the connection to
        // close.
        peer.shutdown(local::socket::shutdown_both, ignored);
    }
}

// When the timer fires first, the || operator cancels the task, so a silent or never-closing
// server cannot hold io.run forever.
net::awaitable<void> with_patience(net::awaitable<void> task) {
    net::steady_timer timer(co_await net::this_coro::executor, PEER_PATIENCE);
    co_await (std::move(task) || timer.async_wait(net::use_awaitable));
}

net::awaitable<void> send_and_drain(tcp::socket socket, std::string request) {
    co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    // Ending the sending side lets the served code see end of stream after the request instead of
    // waiting for more bytes.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        // Any error, including end of stream once the server closes, ends the drain.
        if (ec) break;
    }
}

}  // namespace

void serve_engine_reply(std::string_view reply,
                        const std::function<net::awaitable<void>(std::string socket_path)>& client) {
    static const std::string path = (temp_dir() / "engine.sock").string();
    net::io_context io;
    ::unlink(path.c_str());
    local::acceptor acceptor(io, local::endpoint(path));
    net::co_spawn(runtime::task_strand(io.get_executor()), answer_each(acceptor, std::string(reply)), abort_on_failure);
    net::co_spawn(
        runtime::task_strand(io.get_executor()),
        [&]() -> net::awaitable<void> {
            co_await client(path);
            boost::system::error_code ignored;
            // Closing here ends answer_each's accept loop.
            acceptor.close(ignored);
        },
        abort_on_failure);
    io.run();
}

void play_tcp_connection(std::string_view request,
                         const std::function<net::awaitable<void>(tcp::socket)>& serve) {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // The listen backlog holds the connection, so connecting before the synchronous accept cannot
    // block.
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    net::co_spawn(runtime::task_strand(io.get_executor()), serve(std::move(served)), abort_on_failure);
    net::co_spawn(runtime::task_strand(io.get_executor()),
                  with_patience(send_and_drain(std::move(client), std::string(request))), abort_on_failure);
    io.run();
}

}  // namespace tolvik::fuzz
