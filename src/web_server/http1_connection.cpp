#include "web_server/http1_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tolvik::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

http::response<http::string_body> to_response(Reply reply, const http::request<http::string_body>& request) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
    if (reply.content_type) response.set(http::field::content_type, *reply.content_type);
    response.keep_alive(request.keep_alive());
    // A HEAD reply names the length of the body it leaves out.
    if (request.method() == http::verb::head) {
        response.content_length(reply.body.size());
    } else {
        response.body() = std::move(reply.body);
        response.prepare_payload();
    }
    return response;
}

}  // namespace

net::awaitable<void> serve_http1(net::ip::tcp::socket socket, std::string already_read,
                                 std::shared_ptr<const WebServer> server) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.commit(net::buffer_copy(buffer.prepare(already_read.size()), net::buffer(already_read)));
    const auto connection_mode = server->connection_mode();
    for (;;) {
        // The body is read only to find where the next request begins.
        http::request<http::string_body> request;
        auto [read_error, read_size] =
            co_await http::async_read(stream, buffer, request, net::as_tuple(net::use_awaitable));
        if (read_error) break;
        std::string target(request.target());
        auto answering = server->handle_request(std::move(target), connection_mode);
        auto reply = co_await std::move(answering);
        auto response = to_response(std::move(reply), request);
        auto [write_error, write_size] =
            co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
        if (write_error || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tolvik::web_server
