#include "web_server/connection.hpp"

#include "web_server/http1_connection.hpp"
#include "web_server/http2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tolvik::web_server {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool could_still_be_http2(const std::string& received) {
    return received.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(received);
}

net::awaitable<void> serve_protocol(net::ip::tcp::socket& socket, std::shared_ptr<const WebServer> server,
                                    ConnectionSlot& slot) {
    // The first request's head is due within the head time limit, set by the caller.
    // Read only until the bytes part ways with the preface; whatever came is handed on, so
    // neither protocol loses the start of its first request.
    std::string received;
    std::array<char, 1024> chunk;
    bool open = true;
    while (open && could_still_be_http2(received)) {
        auto [error, size] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        open = !error;
        received.append(chunk.data(), size);
    }
    if (open && received.starts_with(HTTP2_PREFACE)) {
        co_await serve_http2(socket, std::move(received), server, slot);
    } else if (open) {
        co_await serve_http1(socket, std::move(received), *server, slot);
    }
    slot.stop_watch();
}

}  // namespace

net::awaitable<void> serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const WebServer> server,
                                      std::shared_ptr<ConnectionSlot> slot) {
    slot->idle_for(server->limits().head_time);
    auto serving = serve_protocol(socket, server, *slot);
    auto watching = slot->watch(socket);
    co_await (std::move(serving) && std::move(watching));
}

}  // namespace tolvik::web_server
