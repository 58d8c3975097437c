/*
 * Bytes are encoded in the standard or the URL-safe alphabet, always padded with '='. Only the
 * standard alphabet is decoded, and strictly. Every symbol, the length, the exact padding and the
 * unused bits of the last symbol are checked before any output is built, so a text is either
 * rejected or decoded whole.
 */
#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace tolvik::base64 {

namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t NOT_A_SYMBOL = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_A_SYMBOL);
    // Each alphabet character maps to its index 0–63. Every other byte, '=' included, stays
    // NOT_A_SYMBOL, and decoding counts trailing '=' on its own.
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto STANDARD_VALUES = decoding_table(STANDARD);

std::string encode(std::string_view bytes, std::string_view alphabet) {
    std::string out;
    // Each started group of three bytes takes four characters; for example, 4 bytes reserve
    // (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                              static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        // One leftover byte gives two symbols and "==", and two give three symbols and "=". For
        // example, "M" (0x4D) gives "TQ==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

Result<std::string> decode_standard(std::string_view text) {
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::size_t symbols = text.size() - padding;

    for (std::size_t i = 0; i < symbols; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (STANDARD_VALUES[byte] == NOT_A_SYMBOL) return fail(fmt::format("Invalid byte {}, offset {}.", byte, i));
    }
    // One symbol alone carries only six bits: no padding can make a byte of it.
    if (symbols % 4 == 1) return fail("Invalid input length");
    // Padding must bring the symbols to a multiple of four: 2 symbols need 2, 3 need 1, 0 need 0.
    // So "TQ=" fails.
    if (padding != (4 - symbols % 4) % 4) return fail("Invalid padding");

    // The bits of the last symbol that fall beyond the last byte must be zero, or two
    // texts would decode to the same bytes.
    if (const std::size_t tail = symbols % 4; tail != 0) {
        const std::size_t last = symbols - 1;
        // Two symbols carry 12 bits for one byte, leaving the low 4 unused; three carry 18 bits
        // for two bytes, leaving 2. "TR==" fails because 'R' is 17 and 17 & 0x0F is 1.
        const std::uint8_t unused = tail == 2 ? 0x0F : 0x03;
        auto byte = static_cast<unsigned char>(text[last]);
        if (STANDARD_VALUES[byte] & unused) return fail(fmt::format("Invalid last symbol {}, offset {}.", byte, last));
    }

    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    // Six bits are added per symbol, and a byte is taken off the top whenever eight are pending.
    // The pending count never exceeds 13, so bits shifted off the top of the 32-bit value are
    // never read.
    for (std::size_t i = 0; i < symbols; ++i) {
        bits = bits << 6 | STANDARD_VALUES[static_cast<unsigned char>(text[i])];
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

std::string encode_standard(std::string_view bytes) { return encode(bytes, STANDARD); }

std::string encode_url_safe(std::string_view bytes) { return encode(bytes, URL_SAFE); }

}  // namespace tolvik::base64
