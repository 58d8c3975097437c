// Memory of one web-socket connection under a hostile peer: a flood of pings and a flood
// of large data frames, while the holder of the connection takes nothing. Prints Markdown
// rows: | measure | agent | reference | ratio | goal | met |, where the reference is the
// process's resident memory before the flood and the goal is that memory stays flat: it
// grows by no more than the reader's bound (1 MiB of queued frames) and one message.

#include "platform/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t PINGS = 500000;
constexpr std::size_t FRAMES = 200;
constexpr std::size_t FRAME_SIZE = 256 * 1024;
constexpr std::size_t MESSAGE_LIMIT = 1024 * 1024;
constexpr double GOAL_GROWTH_MIB = 2.0;

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The hostile peer: accepts one client, counts what the client sends back, and floods it.
struct Peer {
    std::atomic<std::size_t> pongs = 0;
    std::atomic<std::size_t> frames_written = 0;
    std::atomic<bool> done = false;

    net::awaitable<void> serve(tcp::acceptor& acceptor, bool pings) {
        websocket::stream<beast::tcp_stream> ws(co_await acceptor.async_accept(net::use_awaitable));
        co_await ws.async_accept(net::use_awaitable);
        ws.control_callback([this](websocket::frame_type type, std::string_view) {
            if (type == websocket::frame_type::pong) ++pongs;
        });
        net::co_spawn(ws.get_executor(), read_all(ws), net::detached);
        if (pings) {
            for (std::size_t i = 0; i < PINGS; ++i) co_await ws.async_ping({}, net::use_awaitable);
        } else {
            ws.binary(true);
            std::string frame(FRAME_SIZE, 'x');
            for (std::size_t i = 0; i < FRAMES; ++i) {
                co_await ws.async_write(net::buffer(frame), net::use_awaitable);
                ++frames_written;
            }
        }
        // Hold the connection until the bench ends.
        while (!done) {
            net::steady_timer timer(ws.get_executor(), 10ms);
            co_await timer.async_wait(net::use_awaitable);
        }
    }

    static net::awaitable<void> read_all(websocket::stream<beast::tcp_stream>& ws) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, size] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            buffer.clear();
        }
    }
};

template <class Done>
void wait_until(Done done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

// What co_spawn hands back must be default-constructible.
net::awaitable<std::optional<tolvik::platform::WebSocketConnection>> open(std::string url) {
    auto connection = co_await tolvik::platform::WebSocketConnection::connect(std::move(url), MESSAGE_LIMIT);
    if (!connection) {
        std::fprintf(stderr, "cannot connect: %s\n", connection.error().c_str());
        co_return std::nullopt;
    }
    co_return std::move(*connection);
}

void row(const std::string& measure, double before, double after) {
    double ratio = after / before;
    double growth = after - before;
    std::printf("| %s | %.1f MiB | %.1f MiB | %.3f | grows <= %.0f MiB | %s |\n", measure.c_str(), after, before, ratio,
                GOAL_GROWTH_MIB, growth <= GOAL_GROWTH_MIB ? "yes" : "no");
}

void run(bool pings) {
    net::io_context server_io, client_io;
    tcp::acceptor acceptor(server_io, {net::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    Peer peer;
    net::co_spawn(server_io, peer.serve(acceptor, pings), net::detached);
    std::thread server([&] { server_io.run(); });

    // Built before the flood starts, so that the flood alone makes the difference.
    double before = resident_mib();
    auto connection = net::co_spawn(client_io, open("ws://127.0.0.1:" + std::to_string(port) + "/flood"),
                                    net::use_future);
    auto work = net::make_work_guard(client_io);
    std::thread client([&] { client_io.run(); });
    auto opened = connection.get();
    if (!opened) std::exit(1);
    before = resident_mib();

    if (pings) {
        // Every ping has been read once its pong is back.
        wait_until([&] { return peer.pongs >= PINGS; }, 300s);
        row("web socket: " + std::to_string(PINGS) + " pings, none taken", before, resident_mib());
    } else {
        // The writes stall once the reader has stopped and the socket buffers are full.
        std::size_t seen = 0;
        for (int still = 0; still < 100 && peer.frames_written < FRAMES; ++still) {
            std::this_thread::sleep_for(20ms);
            if (peer.frames_written != seen) still = 0;
            seen = peer.frames_written;
        }
        row("web socket: " + std::to_string(FRAMES) + " frames of 256 KiB, none taken", before, resident_mib());
    }

    peer.done = true;
    opened->drop();
    { auto released = std::move(opened); }
    work.reset();
    client_io.stop();
    client.join();
    server_io.stop();
    server.join();
}

}  // namespace

int main() {
    run(true);
    run(false);
}
