#pragma once
// One accepted connection of the fake cloud: HTTP/1.1 requests answered as the test scripted
// them, until the client upgrades it to a web socket.

#include "support/fake_cloud/cloud_state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace tolvik::test::detail {

// Both start the connection on the socket's executor and return at once.
void serve_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, std::shared_ptr<CloudState> state);
void serve_plain(boost::asio::ip::tcp::socket socket, std::shared_ptr<CloudState> state);

}  // namespace tolvik::test::detail
