// The device screen's h2c handling: the connection preface, then the input as the
// client's frames.
#include "support/web_connection.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(PREFACE);
    bytes.append(reinterpret_cast<const char*>(data), size);
    tolvik::fuzz::play_web_connection(bytes);
    return 0;
}
