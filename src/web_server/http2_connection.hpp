#pragma once
// HTTP/2 with prior knowledge over plain TCP: an nghttp2 server session driven from the
// socket. A stream whose reply is in memory is answered as soon as its head is in; one whose
// answer waits gets a task of its own on the connection's strand, so a slow reply holds up
// no other.

#include "web_server/connection_table.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace tolvik::web_server {

// `already_read` begins with the client's connection preface.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string already_read,
                                         std::shared_ptr<const WebServer> server, ConnectionSlot& slot);

}  // namespace tolvik::web_server
