#pragma once
// HTTP/1.x with keep-alive, one request after the other, through Beast. Only the head of a
// request is kept; its body is discarded through a small fixed buffer after the reply.

#include "web_server/connection_table.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tolvik::web_server {

// `already_read` holds the bytes the connection sent before it was known to be HTTP/1.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, std::string already_read,
                                         const WebServer& server, ConnectionSlot& slot);

}  // namespace tolvik::web_server
