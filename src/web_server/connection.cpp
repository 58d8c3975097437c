#include "web_server/connection.hpp"

#include "web_server/http1_connection.hpp"
#include "web_server/http2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace tolvik::web_server {

namespace net = boost::asio;

namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool could_still_be_http2(const std::string& received) {
    return received.size() < HTTP2_PREFACE.size() && HTTP2_PREFACE.starts_with(received);
}

}  // namespace

net::awaitable<void> serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const WebServer> server) {
    // Read only until the bytes part ways with the preface; whatever came is handed on, so
    // neither protocol loses the start of its first request.
    std::string received;
    std::array<char, 4096> chunk;
    while (could_still_be_http2(received)) {
        auto [error, size] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        if (error) co_return;
        received.append(chunk.data(), size);
    }
    if (received.starts_with(HTTP2_PREFACE)) {
        co_await serve_http2(std::move(socket), std::move(received), std::move(server));
    } else {
        co_await serve_http1(std::move(socket), std::move(received), std::move(server));
    }
}

}  // namespace tolvik::web_server
