#pragma once
// Builds zip archives in memory, including entries the usual tools will not make: zstd
// content, a forged CRC-32, names in code page 437, the encryption flag, any method number.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::test {

struct ZipEntrySpec {
    std::string name{};  // bytes as stored
    std::string content{};
    // 0 stored, 8 deflate, 12 bzip2 and 93 zstd are compressed here; any other number
    // stores the content as given under that method.
    std::uint16_t method = 0;
    bool utf8_name = false;  // the language-encoding flag
    bool encrypted = false;  // the flag only: the content is not encrypted
    std::optional<std::uint32_t> crc{};  // stored in place of the content's CRC-32
    std::optional<std::string> data{};  // stored in place of the compressed content
    std::uint32_t unix_mode = 0100644;
};

// The entry's content as its method compresses it.
std::string compressed(const ZipEntrySpec& entry);

std::string make_zip(const std::vector<ZipEntrySpec>& entries);

}  // namespace tolvik::test
