#pragma once
// One managed channel: the value of an entry in the managed-channel table, whose key is the
// channel's name.

#include "platform/websocket.hpp"

#include <cstdint>
#include <string>

namespace tolvik::channel_manager::sockets {

struct Socket {
    platform::WebSocketConnection stream;
    std::string program_id;
    // Keep-alive pings sent since a frame last came in on this connection.
    std::uint16_t pings_in_flight = 0;
};

}  // namespace tolvik::channel_manager::sockets
