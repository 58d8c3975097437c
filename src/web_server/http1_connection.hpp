#pragma once
// HTTP/1.x with keep-alive, one request after the other, through Beast.

#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace tolvik::web_server {

// `already_read` holds the bytes the connection sent before it was known to be HTTP/1.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string already_read,
                                         std::shared_ptr<const WebServer> server);

}  // namespace tolvik::web_server
