#pragma once
// One HTTP/1.1 exchange with the engine over its unix socket: the socket, what has been
// read from it and not yet parsed, and the reply's parser. Only the Docker client's own
// source files see this (it pulls in Beast).

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tolvik::platform::detail {

struct DockerConnection {
    explicit DockerConnection(const boost::asio::any_io_executor& executor) : socket(executor) {
        // Bodies and streams may be any size; only the head has a bound.
        parser.body_limit(boost::none);
    }

    boost::asio::local::stream_protocol::socket socket;
    boost::beast::flat_buffer buffer;
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
};

}  // namespace tolvik::platform::detail
