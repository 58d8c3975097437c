#pragma once
// One accepted connection: HTTP/2 when the client opens with the HTTP/2 connection preface
// (prior knowledge, plain text), HTTP/1.x otherwise. It runs on its own strand, which every
// task it starts shares, and ends when its time limit passes.

#include "web_server/connection_table.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tolvik::web_server {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const WebServer> server,
                                              std::shared_ptr<ConnectionSlot> slot);

}  // namespace tolvik::web_server
