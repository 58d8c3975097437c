// The device screen's HTTP/1 request handling: the input is what a client sends on one
// connection (a request, several kept alive, or anything else).
#include "support/web_connection.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolvik::fuzz::play_web_connection(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
