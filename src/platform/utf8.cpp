/*
 * Decodes, checks, repairs and trims UTF-8 text. decode is the one parser; validate, to_text_lossy
 * and trim_white_space each walk the bytes by the length it reports, and it reports that length
 * even on failure. Because of this, one bad part is skipped or replaced as a whole rather than
 * byte by byte.
 */
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace tolvik::utf8 {

namespace {

// Appended in place of each ill-formed part by to_text_lossy.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::optional<char32_t> decode(std::string_view bytes, std::size_t at, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t lead = byte(at);
    length = 1;
    // ASCII is one byte; lone continuation bytes and the leads C0, C1 and F5 to FF fall to the
    // else branch with length 1.
    if (lead < 0x80) return lead;

    std::size_t needed;
    char32_t value;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2, value = lead & 0x0F;
        // E0 needs A0 or higher next, which rejects overlong three-byte forms; ED caps it at 9F,
        // which rejects surrogates.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3, value = lead & 0x07;
        // F0 needs 90 or higher next, which rejects overlong four-byte forms; F4 caps it at 8F,
        // which keeps values at or below U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        // A cut-off sequence fails with `length` equal to the bytes checked so far: E2 82 at the
        // end gives length 2.
        if (at + i >= bytes.size()) return std::nullopt;
        std::uint8_t next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
        // Updated only after a byte passes, so a bad byte ends the ill-formed part before itself.
        length = i + 1;
    }
    return value;
}

Result<void> validate(std::string_view bytes) {
    for (std::size_t at = 0, length = 0; at < bytes.size(); at += length) {
        // The index reported is the start of the first failing sequence.
        if (!decode(bytes, at, length)) return fail(fmt::format("invalid utf-8 sequence from index {}", at));
    }
    return {};
}

std::string to_text_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0, length = 0; at < bytes.size(); at += length) {
        if (decode(bytes, at, length)) {
            text.append(bytes.substr(at, length));
        } else {
            text.append(REPLACEMENT);
        }
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    // Stops at the first code point that is not white space, or that is ill-formed.
    for (std::size_t length = 0; begin < text.size(); begin += length) {
        auto c = decode(text, begin, length);
        if (!c || !is_white_space(*c)) break;
    }
    // From the end: step back over continuation bytes to the start of each code point.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        auto c = decode(text, start, length);
        // Stops unless the bytes from `start` form exactly one valid code point ending at `end`;
        // stray continuation bytes fail this test.
        if (!c || start + length != end || !is_white_space(*c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tolvik::utf8
