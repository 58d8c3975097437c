#include "web_server/http1_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <array>
#include <optional>

namespace tolvik::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

using Parser = http::request_parser<http::buffer_body>;
using Request = Parser::value_type;

// What is read beyond a request's head at most: the head limit and one read's worth of body.
constexpr std::size_t READ_BUFFER_LIMIT = MAX_REQUEST_HEAD + 4096;
// Bodies pass through this much memory on their way to nowhere.
constexpr std::size_t DISCARD_CHUNK = 4096;

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view BAD_REQUEST =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nBad Request";
constexpr std::string_view HEAD_TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
    "Request Header Fields Too Large";

// The answer to a head the parser refused; nothing when the peer went or the socket failed.
std::optional<std::string_view> refusal(const beast::error_code& error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) return HEAD_TOO_LARGE;
    if (error.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
    return BAD_REQUEST;
}

bool expects_continue(const Request& request) {
    return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

// The response reads its body from `reply`, which must outlive it.
http::response<http::span_body<const char>> to_response(const Reply& reply, const Request& request) {
    http::response<http::span_body<const char>> response{static_cast<http::status>(reply.status), request.version()};
    if (reply.content_type) response.set(http::field::content_type, *reply.content_type);
    response.keep_alive(request.keep_alive());
    // A HEAD reply names the length of the body it leaves out.
    if (request.method() == http::verb::head) {
        response.content_length(reply.body.size());
    } else {
        const auto body = reply.body.view();
        response.body() = {body.data(), body.size()};
        response.prepare_payload();
    }
    return response;
}

// Reads the rest of the request's body into nowhere; false when the connection cannot go on.
net::awaitable<bool> discard_body(net::ip::tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                  const Limits& limits, ConnectionSlot& slot) {
    std::array<char, DISCARD_CHUNK> sink;
    while (!parser.is_done()) {
        slot.idle_for(limits.idle_time);
        parser.get().body().data = sink.data();
        parser.get().body().size = sink.size();
        auto [error, size] = co_await http::async_read(socket, buffer, parser, net::as_tuple(net::use_awaitable));
        if (error && error != http::error::need_buffer) co_return false;
    }
    co_return true;
}

// After our side is shut, whatever the peer still sends is read and dropped until it closes
// too (or its time is up): closing with unread bytes would reset the connection and could
// destroy the last reply before the peer has read it.
net::awaitable<void> close_gracefully(net::ip::tcp::socket& socket, const Limits& limits, ConnectionSlot& slot) {
    beast::error_code ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    slot.idle_for(limits.head_time);
    std::array<char, DISCARD_CHUNK> sink;
    for (;;) {
        auto [error, size] = co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (error) break;
    }
}

// Ends once the peer has closed the connection or it failed. A peer that sends its next
// request early is waited out: those bytes are left for the parser.
net::awaitable<void> peer_gone(net::ip::tcp::socket& socket) {
    auto [error] = co_await socket.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
    if (error) co_return;
    char next = 0;
    if (::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        net::steady_timer never(socket.get_executor(), net::steady_timer::time_point::max());
        co_await never.async_wait(net::as_tuple(net::use_awaitable));
    }
}

// The reply to one request: at once when it is in memory, otherwise awaited (503 at once when
// the service's answers that wait are all under way); nothing when the peer went first, which
// cancels the answer.
net::awaitable<std::optional<Reply>> answer(net::ip::tcp::socket& socket, const WebServer& server, std::string target) {
    if (auto reply = server.reply_at_once(target)) co_return std::move(*reply);
    auto answering = server.handle_request(std::move(target));
    auto outcome = co_await (std::move(answering) || peer_gone(socket));
    if (outcome.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

net::awaitable<void> serve_http1(net::ip::tcp::socket& socket, std::string already_read, const WebServer& server,
                                 ConnectionSlot& slot) {
    const auto& limits = server.limits();
    beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    buffer.commit(net::buffer_copy(buffer.prepare(already_read.size()), net::buffer(already_read)));
    for (bool first = true;; first = false) {
        // The first head is due within the head time limit, the later ones within the idle one.
        if (!first) slot.idle_for(limits.idle_time);
        Parser parser;
        parser.header_limit(MAX_REQUEST_HEAD);
        parser.body_limit(boost::none);
        auto [read_error, read_size] =
            co_await http::async_read_header(socket, buffer, parser, net::as_tuple(net::use_awaitable));
        if (read_error) {
            if (const auto answer = refusal(read_error)) {
                slot.busy_for(limits.idle_time);
                co_await net::async_write(socket, net::buffer(*answer), net::as_tuple(net::use_awaitable));
            }
            break;
        }
        const auto& request = parser.get();
        if (expects_continue(request) && !parser.is_done()) {
            slot.busy_for(limits.idle_time);
            auto [error, size] = co_await net::async_write(socket, net::buffer(CONTINUE), net::as_tuple(net::use_awaitable));
            if (error) co_return;
        }
        slot.busy();
        auto answered = co_await answer(socket, server, std::string(request.target()));
        if (!answered) co_return;
        auto response = to_response(*answered, request);
        slot.busy_for(limits.idle_time);
        auto [write_error, write_size] =
            co_await http::async_write(socket, response, net::as_tuple(net::use_awaitable));
        if (write_error) co_return;
        if (!response.keep_alive()) break;
        // The body goes only to find where the next request begins.
        auto discarding = discard_body(socket, buffer, parser, limits, slot);
        if (!co_await std::move(discarding)) co_return;
    }
    co_await close_gracefully(socket, limits, slot);
}

}  // namespace tolvik::web_server
