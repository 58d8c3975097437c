#pragma once
// The device screen's handling of one connection that sends the given bytes: the server's
// side of a loopback connection, with no engine behind it.
#include <string_view>

namespace tolvik::fuzz {

void play_web_connection(std::string_view request);

}  // namespace tolvik::fuzz
