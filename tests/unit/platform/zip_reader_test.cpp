/*
 * Checks the zip reader. ZipArchive::open reads from bytes in memory and open_file from a path.
 * entry(i) opens entries in central directory order, and ZipEntry::read fills a caller's buffer,
 * returning the number of bytes, 0 at the end, or an error. Stored, deflate, bzip2 and zstd
 * entries are read. Unsupported methods and encrypted entries are refused when the entry is
 * opened, not when the archive is. A checksum mismatch is reported only after the content has been
 * handed over.
 */
#include "platform/zip_reader.hpp"

#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvik::platform::ZipArchive;
using tolvik::platform::ZipEntry;
using tolvik::test::make_zip;
using tolvik::test::ZipEntrySpec;

// Everything an entry yields, read in small pieces so the decoders must resume mid-stream.
struct Drained {
    // All the bytes read before the end or an error.
    std::string content;
    // Empty unless a read failed.
    std::string error;
};

// Reads until read returns 0 or an error; bytes read before an error are kept, which the checksum
// test relies on. The 1000-byte default is far smaller than the entries, so each decoder must stop
// and resume many times.
Drained drain(ZipEntry& entry, std::size_t piece = 1000) {
    Drained out;
    std::vector<char> buffer(piece);
    for (;;) {
        auto n = entry.read(buffer);
        if (!n) {
            out.error = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.content.append(buffer.data(), *n);
    }
}

// Compressible but not trivially so, and larger than one zstd input chunk once compressed.
std::string sample_content(std::size_t size) {
    std::string text;
    // A fixed seed and unsigned 32-bit arithmetic, which wraps around, make the text the same on
    // every run.
    std::uint32_t x = 12345;
    while (text.size() < size) {
        x = x * 1103515245 + 12345;
        text += std::to_string(x >> 8);
        text += (x & 0x100) ? '\n' : ' ';
    }
    // The last number is cut so that the result has exactly the requested size.
    text.resize(size);
    return text;
}

TEST(ZipReader, ReadsEveryMethodItSupportsInCentralDirectoryOrder) {
    std::string big = sample_content(400 * 1024);
    // The methods are the zip standard's numbers: 0 stored, 8 deflate, 12 bzip2 and 93 zstd. The
    // mode 040755 marks "dir/" as a directory entry, which reads as empty.
    auto archive = ZipArchive::open(make_zip({
        {.name = "stored.txt", .content = "plain", .method = 0},
        {.name = "deflated.txt", .content = big, .method = 8},
        {.name = "bzip2.txt", .content = big, .method = 12},
        {.name = "zstd.txt", .content = big, .method = 93},
        {.name = "empty-zstd.txt", .content = "", .method = 93},
        {.name = "dir/", .content = "", .unix_mode = 040755},
    }));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 6u);

    std::vector<std::pair<std::string, std::string>> expected = {
        {"stored.txt", "plain"}, {"deflated.txt", big}, {"bzip2.txt", big},
        {"zstd.txt", big},       {"empty-zstd.txt", ""}, {"dir/", ""},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto entry = archive->entry(i);
        ASSERT_TRUE(entry) << i << ": " << entry.error();
        EXPECT_EQ(entry->name(), expected[i].first);
        auto drained = drain(*entry);
        EXPECT_EQ(drained.error, "") << expected[i].first;
        // EXPECT_TRUE on == keeps a failure from printing the 400 KiB strings.
        EXPECT_TRUE(drained.content == expected[i].second) << expected[i].first;
    }
}

// Without the language encoding flag, a stored name is read as CP437 and given out as UTF-8, even
// when its bytes happen to be valid UTF-8; with the flag, the bytes pass through unchanged.
TEST(ZipReader, DecodesNamesByTheLanguageEncodingFlag) {
    struct Case {
        std::string stored;
        bool utf8;
        std::string decoded;
    };
    std::vector<Case> cases = {
        {"plain.txt", false, "plain.txt"},
        {"caf\x82.txt", false, "caf\xc3\xa9.txt"},           // CP437 0x82 is é
        {"\xc3\xa9.txt", false, "\xe2\x94\x9c\xe2\x8c\x90.txt"},  // UTF-8 bytes without the flag are CP437
        {"caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},
    };
    std::vector<ZipEntrySpec> specs;
    for (const auto& c : cases) specs.push_back({.name = c.stored, .content = "x", .utf8_name = c.utf8});
    auto archive = ZipArchive::open(make_zip(specs));
    ASSERT_TRUE(archive) << archive.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto entry = archive->entry(i);
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->name(), cases[i].decoded) << i;
    }
}

TEST(ZipReader, RefusesEntriesItMustNotRead) {
    struct Case {
        ZipEntrySpec spec;
        std::string error;
    };
    std::vector<Case> cases = {
        {{.name = "lzma.bin", .content = "x", .method = 14}, "Compression method not supported"},
        {{.name = "xz.bin", .content = "x", .method = 95}, "Compression method not supported"},
        {{.name = "secret.txt", .content = "x", .encrypted = true}, "Password required to decrypt file"},
        {{.name = "secret.zst", .content = "x", .method = 93, .encrypted = true}, "Password required to decrypt file"},
    };
    for (const auto& c : cases) {
        // A valid entry comes first, so each refusal must come from entry(1) alone and must not
        // affect opening the archive or entry 0.
        auto archive = ZipArchive::open(make_zip({{.name = "before.txt", .content = "ok"}, c.spec}));
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_TRUE(archive->entry(0)) << c.spec.name;
        auto entry = archive->entry(1);
        ASSERT_FALSE(entry) << c.spec.name;
        EXPECT_EQ(entry.error(), c.error) << c.spec.name;
    }
}

// The stored CRC is wrong for every method, yet all of "hello" must arrive before the error
// replaces the end of the content.
TEST(ZipReader, ReportsAWrongChecksumAfterHandingOverTheContent) {
    for (std::uint16_t method : {0, 8, 12, 93}) {
        auto archive = ZipArchive::open(make_zip({{.name = "f", .content = "hello", .method = method, .crc = 0xdeadbeef}}));
        ASSERT_TRUE(archive) << archive.error();
        auto entry = archive->entry(0);
        ASSERT_TRUE(entry) << entry.error();
        auto drained = drain(*entry);
        EXPECT_EQ(drained.content, "hello") << method;
        EXPECT_EQ(drained.error, "Invalid checksum") << method;
    }
}

TEST(ZipReader, RefusesZstdContentCutShort) {
    ZipEntrySpec spec{.name = "f", .content = sample_content(10000), .method = 93};
    std::string frame = tolvik::test::compressed(spec);
    // The entry's data is the compressed frame with its last 10 bytes removed; the archive and the
    // entry still open, and the failure shows up only while reading.
    spec.data = frame.substr(0, frame.size() - 10);
    auto archive = ZipArchive::open(make_zip({spec}));
    ASSERT_TRUE(archive) << archive.error();
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(drain(*entry).error, "Truncated zstd data");
}

// An archive with no entries is valid. Arbitrary text and an empty input are both refused with the
// same message.
TEST(ZipReader, OpensOnlyZipArchives) {
    auto empty_archive = ZipArchive::open(make_zip({}));
    ASSERT_TRUE(empty_archive) << empty_archive.error();
    EXPECT_EQ(empty_archive->size(), 0u);

    for (std::string bytes : {std::string("this is not a zip archive at all"), std::string()}) {
        auto archive = ZipArchive::open(bytes);
        ASSERT_FALSE(archive);
        EXPECT_EQ(archive.error(), "Not a zip archive");
    }
}

// Reading from a file must match reading from bytes: the same entries and content, and the same
// refusals. A missing path reports the system's error text.
TEST(ZipReader, OpensFilesLikeBytes) {
    tolvik::test::TempDir dir;
    std::string big = sample_content(200 * 1024);
    auto archive = ZipArchive::open_file(dir.write("a.zip", make_zip({{.name = "big.txt", .content = big, .method = 8},
                                                                      {.name = "z.txt", .content = "z", .method = 93}})));
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->size(), 2u);
    auto entry = archive->entry(0);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(drain(*entry).content, big);
    entry = archive->entry(1);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(drain(*entry).content, "z");

    std::vector<std::pair<std::string, std::string>> refused = {
        {"text", "Not a zip archive"}, {"", "Not a zip archive"}};
    for (const auto& [content, error] : refused) {
        auto other = ZipArchive::open_file(dir.write("other.zip", content));
        ASSERT_FALSE(other) << content;
        EXPECT_EQ(other.error(), error);
    }
    auto missing = ZipArchive::open_file(dir / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// libzip shows the NUL as a space: "ok.txt evil" would be written in place of a refusal.
TEST(ZipReader, ANameHoldingANulComesOutAsStored) {
    // The explicit length keeps the NUL and the "evil" after it inside the name.
    const std::string with_nul("ok.txt\0evil", 11);
    std::string bytes = make_zip({{.name = "first.txt", .content = "1"}, {.name = with_nul, .content = "e"},
                                  {.name = "caf\x82.txt", .content = "3"}});
    tolvik::test::TempDir dir;
    auto from_file = ZipArchive::open_file(dir.write("nul.zip", bytes));
    auto from_memory = ZipArchive::open(bytes);
    // The same checks run on both results, since the file path and the memory path must agree on
    // every name.
    for (auto* archive : {&from_file, &from_memory}) {
        ASSERT_TRUE(*archive) << archive->error();
        std::vector<std::string> names;
        for (std::size_t index = 0; index < (*archive)->size(); ++index) {
            auto entry = (*archive)->entry(index);
            ASSERT_TRUE(entry) << entry.error();
            names.push_back(entry->name());
        }
        // The name holding the NUL must come out byte for byte, and the entry after it must still
        // be decoded from CP437.
        EXPECT_EQ(names, (std::vector<std::string>{"first.txt", with_nul, "caf\xc3\xa9.txt"}));
    }
}

}  // namespace
