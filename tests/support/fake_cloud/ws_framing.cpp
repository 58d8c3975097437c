/*
 * Implements the server's side of web-socket framing by hand. The handshake answer comes from
 * accept_key. An incoming frame is read in two steps: header_size tells, from the first two bytes,
 * how many header bytes to gather, and decode_header then parses exactly that many. After that,
 * unmask restores the client's payload. Outgoing frames are built by encode_server_frame as
 * single, unmasked frames, and kind_of and opcode_of map between wire opcodes and FrameKind.
 */
#include "support/fake_cloud/ws_framing.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tolvik::test::detail {

namespace {

// The fixed string that RFC 6455 appends to the client's key before hashing.
constexpr std::string_view HANDSHAKE_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Opcode opcode_of(FrameKind kind) {
    switch (kind) {
        case FrameKind::Text: return Opcode::Text;
        case FrameKind::Binary: return Opcode::Binary;
        case FrameKind::Ping: return Opcode::Ping;
        case FrameKind::Pong: return Opcode::Pong;
        case FrameKind::Close: return Opcode::Close;
    }
    // Reached only for a FrameKind value outside the listed enumerators, which then goes out as
    // Binary.
    return Opcode::Binary;
}

}  // namespace

std::string accept_key(std::string_view client_key) {
    std::string text = std::string(client_key) + std::string(HANDSHAKE_GUID);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 of the 20-byte SHA-1 digest takes 4*((20+2)/3) = 28 characters, plus the NUL that
    // EVP_EncodeBlock writes. The returned length excludes that NUL.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// Only the second byte matters. For example, 0xFE is masked with length code 126, giving 2 + 2 + 4
// = 8 bytes.
std::size_t header_size(std::uint8_t, std::uint8_t second) {
    std::size_t size = 2;
    auto length = second & 0x7f;
    if (length == 126) size += 2;
    if (length == 127) size += 8;
    if (second & 0x80) size += 4;
    return size;
}

// The caller must supply header_size(bytes[0], bytes[1]) readable bytes. The extended length is
// big-endian, so code 126 followed by 0x01 0x00 gives 256.
FrameHeader decode_header(const std::uint8_t* bytes) {
    FrameHeader header;
    header.fin = bytes[0] & 0x80;
    header.rsv = (bytes[0] >> 4) & 0x07;
    header.opcode = bytes[0] & 0x0f;
    header.masked = bytes[1] & 0x80;
    std::size_t at = 2;
    std::uint64_t length = bytes[1] & 0x7f;
    std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[at++];
    }
    header.payload_length = length;
    if (header.masked) {
        for (auto& byte : header.mask) byte = bytes[at++];
    }
    return header;
}

void unmask(std::string& payload, const std::array<std::uint8_t, 4>& mask) {
    // The mask byte cycles with i % 4, and applying the same mask twice restores the original.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
}

std::string encode_server_frame(FrameKind kind, std::string_view payload) {
    std::string frame;
    // The FIN bit is always set, so every message is one frame. The second byte never carries the
    // mask bit.
    frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode_of(kind))));
    auto size = static_cast<std::uint64_t>(payload.size());
    // A 200-byte payload gets 126, then 0x00 0xC8. A 70000-byte payload gets 127, then eight
    // length bytes.
    if (size < 126) {
        frame.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        frame.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    frame.append(payload);
    return frame;
}

std::optional<FrameKind> kind_of(std::uint8_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::Text: return FrameKind::Text;
        case Opcode::Binary: return FrameKind::Binary;
        case Opcode::Close: return FrameKind::Close;
        case Opcode::Ping: return FrameKind::Ping;
        case Opcode::Pong: return FrameKind::Pong;
        default: return std::nullopt;
    }
}

// Control opcodes (8 through 15) all have bit 0x08 set.
bool is_control(std::uint8_t opcode) { return opcode & 0x08; }

}  // namespace tolvik::test::detail
