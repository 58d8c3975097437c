/*
 * Speaks HTTP/1.1 to the Docker engine over a unix socket. open_stream connects, writes the
 * request and reads only the reply's head under one deadline, then gives the connection to a
 * DockerStream for the body. A reply whose status is not a success is read to its end, and its
 * JSON "message" becomes the error. send reads the body into a DockerReply, and send_json then
 * parses it. Each outcome is logged at debug level, naming only the method and target.
 */
#include "platform/docker_client.hpp"

#include "platform/docker_connection.hpp"
#include "platform/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>

namespace tolvik::platform {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::platform::docker_client";
constexpr std::string_view UNIX_SCHEME = "unix://";

// A 101 or 304 reply is handed on like a 2xx one instead of being turned into a status error.
bool is_success(int status) { return (status >= 200 && status <= 299) || status == 101 || status == 304; }

http::verb verb_of(DockerMethod method) {
    switch (method) {
        case DockerMethod::Get: return http::verb::get;
        case DockerMethod::Post: return http::verb::post;
        case DockerMethod::Delete: return http::verb::delete_;
    }
    // Reached only for a value outside the enum, which falls back to GET.
    return http::verb::get;
}

http::request<http::string_body> http_request_of(const DockerRequest& request) {
    // The 11 is HTTP/1.1.
    http::request<http::string_body> out(verb_of(request.method), docker_request_target(request), 11);
    // The engine's HTTP server insists on a Host; over a unix socket any name does.
    out.set(http::field::host, "docker");
    // set replaces an existing field, so a caller's Host header overrides "docker".
    for (const auto& [name, value] : request.headers) out.set(name, value);
    if (request.json_body) {
        out.set(http::field::content_type, "application/json");
        out.body() = *request.json_body;
    }
    // Runs after the caller's headers, so the length header always matches the body that is
    // actually sent.
    out.prepare_payload();
    return out;
}

// Connect, send, and read up to the end of the reply's head: the part with the time limit.
net::awaitable<Result<void, DockerError>> exchange_head(detail::DockerConnection& c, const std::string& socket_path,
                                                        const http::request<http::string_body>& request) {
    auto [connect_ec] = co_await c.socket.async_connect(net::local::stream_protocol::endpoint(socket_path),
                                                        net::as_tuple(net::use_awaitable));
    // The error names the socket path, since a wrong DOCKER_HOST is the usual way to end up here.
    if (connect_ec) co_return fail(DockerError::connect(socket_path + ": " + connect_ec.message()));
    auto [write_ec, written] = co_await http::async_write(c.socket, request, net::as_tuple(net::use_awaitable));
    if (write_ec) co_return fail(DockerError::io(write_ec.message()));
    auto [read_ec, read] =
        co_await http::async_read_header(c.socket, c.buffer, c.parser, net::as_tuple(net::use_awaitable));
    if (read_ec) co_return fail(DockerError::io(read_ec.message()));
    co_return Result<void, DockerError>();
}

}  // namespace

std::string docker_socket_path(const char* docker_host) {
    std::string_view endpoint = DEFAULT_DOCKER_HOST;
    if (docker_host != nullptr && std::string_view(docker_host).starts_with(UNIX_SCHEME)) endpoint = docker_host;
    return std::string(endpoint.substr(UNIX_SCHEME.size()));
}

std::string docker_error_message(std::string_view body) {
    // Parses without throwing. A body that is not JSON, or that has no string "message", is
    // returned whole.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("message");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(body);
}

DockerClient DockerClient::connect_with_local_defaults() { return DockerClient(docker_socket_path(std::getenv("DOCKER_HOST"))); }

DockerClient::DockerClient(std::string socket_path, std::chrono::steady_clock::duration head_timeout)
    : socket_path_(std::move(socket_path)), head_timeout_(head_timeout) {}

net::awaitable<Result<DockerStream, DockerError>> DockerClient::open_stream(DockerRequest request) const {
    auto connection = std::make_unique<detail::DockerConnection>(co_await net::this_coro::executor);
    auto http_request = http_request_of(request);

    // One deadline covers the connect, the write and the head read together. Reading the body is
    // not timed here.
    net::steady_timer deadline(connection->socket.get_executor(), head_timeout_);
    // The first operation to finish cancels the other. Index 1 means the timer ran out first.
    auto head = co_await (exchange_head(*connection, socket_path_, http_request) ||
                          deadline.async_wait(net::as_tuple(net::use_awaitable)));
    // Only the method and target: a request's headers may carry a registry credential.
    if (head.index() == 1) {
        log::debug(LOG_TARGET, "{} {}: no reply in time", method_name(request.method),
                   log::escaped(http_request.target()));
        co_return fail(DockerError::timeout());
    }
    if (auto& exchanged = std::get<0>(head); !exchanged) {
        log::debug(LOG_TARGET, "{} {}: {}", method_name(request.method), log::escaped(http_request.target()),
                   log::escaped(exchanged.error().text()));
        co_return fail(std::move(exchanged).error());
    }

    DockerStream stream(std::move(connection));
    log::debug(LOG_TARGET, "{} {}: status {}", method_name(request.method), log::escaped(http_request.target()),
               stream.status());
    // The body is read only to fill the error's message. If that read fails, its own error is
    // returned in place of the status.
    if (!is_success(stream.status())) {
        int status = stream.status();
        auto body = co_await stream.read_to_end();
        if (!body) co_return fail(std::move(body).error());
        co_return fail(DockerError::status(status, docker_error_message(*body)));
    }
    co_return stream;
}

net::awaitable<Result<DockerReply, DockerError>> DockerClient::send(DockerRequest request) const {
    auto stream = co_await open_stream(std::move(request));
    if (!stream) co_return fail(std::move(stream).error());
    auto body = co_await stream->read_to_end();
    if (!body) co_return fail(std::move(body).error());
    co_return DockerReply{stream->status(), stream->header("Content-Type"), std::move(*body)};
}

net::awaitable<Result<nlohmann::json, DockerError>> DockerClient::send_json(DockerRequest request) const {
    auto reply = co_await send(std::move(request));
    if (!reply) co_return fail(std::move(reply).error());
    // An empty body gives a null JSON value, not an error.
    if (reply->body.empty()) co_return nlohmann::json();
    auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) co_return fail(DockerError::json("the reply's body is not JSON"));
    co_return parsed;
}

}  // namespace tolvik::platform
