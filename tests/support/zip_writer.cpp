/*
 * Builds zip archives in memory. make_zip writes each entry's local header and data to the output
 * and, at the same time, collects that entry's central directory record in a second buffer. It
 * then appends the directory and the end record that points at it. Entry data comes from
 * compressed, which picks deflate, bzip2 or zstd by method number, unless the spec supplies its
 * own bytes; a spec can also supply its own CRC.
 */
#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace tolvik::test {

namespace {

constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
constexpr std::uint16_t FLAG_UTF8 = 1u << 11;
// 1980-01-01 00:00, the earliest time a zip entry can carry.
constexpr std::uint16_t DOS_TIME = 0;
// Year 0 counts from 1980; with month 1 and day 1 the value is 33.
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;

// Little-endian, low byte first: 0x1234 is written as 0x34, 0x12.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Window bits of -15 give raw deflate with no zlib header or trailer. A single Z_FINISH call is
// enough because deflateBound sized the output buffer.
std::string deflate_raw(const std::string& in) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string bzip2(const std::string& in) {
    // Room for the input plus one per cent plus 600 bytes; 10000 input bytes get 10700.
    std::string out(in.size() + in.size() / 100 + 600, '\0');
    auto length = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                                 9, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(length);
    return out;
}

std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    std::size_t length = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(length)) throw std::runtime_error("ZSTD_compress");
    out.resize(length);
    return out;
}

}  // namespace

std::string compressed(const ZipEntrySpec& entry) {
    switch (entry.method) {
        case 8: return deflate_raw(entry.content);
        case 12: return bzip2(entry.content);
        case 93: return zstd(entry.content);
        default: return entry.content;
    }
}

namespace {

std::uint16_t version_needed(std::uint16_t method) {
    switch (method) {
        case 12: return 46;
        case 93: return 63;
        default: return 20;
    }
}

}  // namespace

std::string make_zip(const std::vector<ZipEntrySpec>& entries) {
    std::string out;
    std::string directory;
    for (const auto& entry : entries) {
        // Supplied data replaces the compressed bytes, while the default CRC and the uncompressed
        // size still come from content.
        std::string data = entry.data ? *entry.data : compressed(entry);
        std::uint32_t crc = entry.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size()))));
        std::uint16_t flags = (entry.utf8_name ? FLAG_UTF8 : 0) | (entry.encrypted ? FLAG_ENCRYPTED : 0);
        // Taken before the local header is written, so the directory record can point back at that
        // header.
        auto offset = static_cast<std::uint32_t>(out.size());
        // The fields shared by the local header and the directory record, written the same way
        // into both.
        auto common = [&](std::string& to) {
            put16(to, version_needed(entry.method));
            put16(to, flags);
            put16(to, entry.method);
            put16(to, DOS_TIME);
            put16(to, DOS_DATE);
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(data.size()));
            put32(to, static_cast<std::uint32_t>(entry.content.size()));
            put16(to, static_cast<std::uint16_t>(entry.name.size()));
            put16(to, 0);  // extra field length
        };

        put32(out, 0x04034b50);
        common(out);
        out += entry.name;
        out += data;

        put32(directory, 0x02014b50);
        put16(directory, (3 << 8) | 63);  // made by: Unix
        common(directory);
        put16(directory, 0);  // comment length
        put16(directory, 0);  // disk number
        put16(directory, 0);  // internal attributes
        // The Unix mode goes in the upper 16 bits of the external attributes, e.g. 0644 becomes
        // 0x01A40000.
        put32(directory, entry.unix_mode << 16);
        put32(directory, offset);
        directory += entry.name;
    }
    // The directory starts where the last entry's data ends, and the end record stores this
    // offset.
    auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count is written twice, once for this disk and once in total, both the same
    // because the archive is a single disk.
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);  // comment length
    return out;
}

}  // namespace tolvik::test
