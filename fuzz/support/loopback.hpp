#pragma once
// Peers for targets that read from a socket: each input is played once, by a fresh event
// loop on the calling thread, and everything it started has ended when the call returns.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tolvik::fuzz {

// A fake engine on a unix socket that answers the first request with `reply` (sent as
// given, a whole HTTP reply or not) and then closes. `client` gets the socket's path.
void serve_engine_reply(std::string_view reply,
                        const std::function<boost::asio::awaitable<void>(std::string socket_path)>& client);

// A loopback TCP connection whose accepted end goes to `serve`; the other end sends
// `request`, ends its sending side and reads whatever comes back until the server closes
// (or a few seconds have passed).
void play_tcp_connection(std::string_view request,
                         const std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>& serve);

}  // namespace tolvik::fuzz
