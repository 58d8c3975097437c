#pragma once
// The server's half of the web-socket framing (RFC 6455). The fake cloud frames by hand so
// that it can stay silent on a ping, which a stock server stream cannot.

#include "support/fake_cloud/fake_cloud.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::test::detail {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct FrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t payload_length = 0;
    std::array<std::uint8_t, 4> mask{};
};

// The value of "Sec-WebSocket-Accept" for a client's "Sec-WebSocket-Key".
std::string accept_key(std::string_view client_key);

// The size of the whole header, known from its first two bytes.
std::size_t header_size(std::uint8_t first, std::uint8_t second);

// Reads a header of header_size() bytes.
FrameHeader decode_header(const std::uint8_t* bytes);

// Clients mask every frame; this undoes it in place.
void unmask(std::string& payload, const std::array<std::uint8_t, 4>& mask);

// One unfragmented, unmasked frame, as a server sends it.
std::string encode_server_frame(FrameKind kind, std::string_view payload);

// The kind of a complete message or control frame; nothing for a continuation or an unknown opcode.
std::optional<FrameKind> kind_of(std::uint8_t opcode);

bool is_control(std::uint8_t opcode);

}  // namespace tolvik::test::detail
