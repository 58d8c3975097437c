#pragma once
// A zip archive read through its central directory, from a file or from bytes held in
// memory. Entry names come out as UTF-8: as stored when the entry's language-encoding flag
// is set, otherwise converted from code page 437; a name whose stored bytes hold a NUL
// comes out as stored, NUL included (libzip would show a space there). Stored, deflate, bzip2 and zstd entries are read; zstd is
// decoded here because libzip has no decoder of its own for it. Encrypted entries are never
// decrypted. Contents are streamed: an entry is never held whole in memory.

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace tolvik::platform {

// The reader's texts for an entry it will not read and for content that does not match
// its stored CRC-32.
inline constexpr std::string_view ZIP_UNSUPPORTED_METHOD = "Compression method not supported";
inline constexpr std::string_view ZIP_PASSWORD_REQUIRED = "Password required to decrypt file";
inline constexpr std::string_view ZIP_INVALID_CHECKSUM = "Invalid checksum";

class ZipArchive;

// One open entry. It reads from its archive, which must outlive it.
class ZipEntry {
public:
    ZipEntry(ZipEntry&&) noexcept;
    ZipEntry& operator=(ZipEntry&&) noexcept;
    ~ZipEntry();

    const std::string& name() const { return name_; }

    // Fills `out` with the next piece of the decompressed content and gives its length; 0
    // once the content has ended, after its CRC-32 has been compared with the stored one.
    Result<std::size_t> read(std::span<char> out);

private:
    friend class ZipArchive;
    struct Source;
    ZipEntry(std::string name, std::unique_ptr<Source> source);

    std::string name_;
    std::unique_ptr<Source> source_;
};

class ZipArchive {
public:
    // Takes the bytes over and keeps them for as long as the archive lives.
    static Result<ZipArchive> open(std::string bytes);

    // Reads the file as it goes; only the entry being read is buffered.
    static Result<ZipArchive> open_file(const std::filesystem::path& file);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::size_t size() const;

    // The entry at this index of the central directory, opened for reading.
    Result<ZipEntry> entry(std::size_t index) const;

private:
    struct State;
    explicit ZipArchive(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tolvik::platform
