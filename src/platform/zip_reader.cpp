#include "platform/zip_reader.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <utility>

namespace tolvik::platform {

namespace {

// zstd has no number in libzip 1.7; it is the zip standard's method 93.
constexpr std::uint16_t METHOD_ZSTD = 93;

constexpr std::size_t ZSTD_INPUT_CHUNK = 64 * 1024;

bool is_readable_method(std::uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2 || method == METHOD_ZSTD;
}

std::string libzip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Our own texts where the archive's content is at fault, libzip's for everything else.
std::string file_error_text(zip_file_t* file) {
    zip_error_t* error = zip_file_get_error(file);
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return std::string(ZIP_INVALID_CHECKSUM);
    return zip_error_strerror(error);
}

}  // namespace

struct ZipArchive::State {
    std::string bytes;
    zip_t* archive = nullptr;

    ~State() {
        if (archive) zip_discard(archive);
    }
};

struct ZipEntry::Source {
    zip_file_t* file = nullptr;

    // Only for zstd entries, whose raw bytes libzip hands over undecoded.
    ZSTD_DStream* zstd = nullptr;
    std::array<char, ZSTD_INPUT_CHUNK> input_chunk{};
    ZSTD_inBuffer input{input_chunk.data(), 0, 0};
    bool input_ended = false;
    std::size_t frame_remaining = 1;  // zstd's hint: 0 once the last frame is complete
    std::uint32_t expected_crc = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool ended = false;

    ~Source() {
        if (zstd) ZSTD_freeDStream(zstd);
        if (file) zip_fclose(file);
    }

    Result<std::size_t> read_decoded(std::span<char> out) {
        zip_int64_t n = zip_fread(file, out.data(), out.size());
        if (n < 0) return fail(file_error_text(file));
        return static_cast<std::size_t>(n);
    }

    Result<std::size_t> read_zstd(std::span<char> out) {
        if (ended) return std::size_t{0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        while (output.pos == 0) {
            if (input.pos == input.size && !input_ended) {
                zip_int64_t n = zip_fread(file, input_chunk.data(), input_chunk.size());
                if (n < 0) return fail(file_error_text(file));
                input = {input_chunk.data(), static_cast<std::size_t>(n), 0};
                input_ended = n == 0;
            }
            bool input_exhausted = input_ended && input.pos == input.size;
            if (input_exhausted && frame_remaining == 0) return finish();
            std::size_t hint = ZSTD_decompressStream(zstd, &output, &input);
            if (ZSTD_isError(hint)) return fail(std::string(ZSTD_getErrorName(hint)));
            frame_remaining = hint;
            // Called once more with no input left, zstd has flushed all it holds.
            if (output.pos == 0 && input_exhausted) return finish();
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(output.pos));
        return output.pos;
    }

    Result<std::size_t> finish() {
        ended = true;
        if (frame_remaining != 0) return fail("Truncated zstd data");
        if (crc != expected_crc) return fail(std::string(ZIP_INVALID_CHECKSUM));
        return std::size_t{0};
    }
};

ZipEntry::ZipEntry(std::string name, std::unique_ptr<Source> source)
    : name_(std::move(name)), source_(std::move(source)) {}
ZipEntry::ZipEntry(ZipEntry&&) noexcept = default;
ZipEntry& ZipEntry::operator=(ZipEntry&&) noexcept = default;
ZipEntry::~ZipEntry() = default;

Result<std::size_t> ZipEntry::read(std::span<char> out) {
    if (out.empty()) return std::size_t{0};
    if (source_->zstd) return source_->read_zstd(out);
    return source_->read_decoded(out);
}

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(std::string bytes) {
    // libzip takes an empty file for an empty archive; an archive has at least its end record.
    if (bytes.empty()) return fail(libzip_error_text(ZIP_ER_NOZIP));

    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    state->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (state->archive == nullptr) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    zip_error_fini(&error);
    return ZipArchive(std::move(state));
}

std::size_t ZipArchive::size() const { return static_cast<std::size_t>(zip_get_num_entries(state_->archive, 0)); }

Result<ZipEntry> ZipArchive::entry(std::size_t index) const {
    zip_t* archive = state_->archive;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(std::string(zip_strerror(archive)));
    constexpr zip_uint64_t needed = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    if ((stat.valid & needed) != needed) return fail(libzip_error_text(ZIP_ER_INCONS));

    if (stat.encryption_method != ZIP_EM_NONE) return fail(std::string(ZIP_PASSWORD_REQUIRED));
    if (!is_readable_method(stat.comp_method)) return fail(std::string(ZIP_UNSUPPORTED_METHOD));

    // Strict: code page 437 unless the entry says UTF-8, whatever the bytes look like.
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (name == nullptr) return fail(std::string(zip_strerror(archive)));

    auto source = std::make_unique<ZipEntry::Source>();
    bool zstd = stat.comp_method == METHOD_ZSTD;
    source->file = zip_fopen_index(archive, index, zstd ? ZIP_FL_COMPRESSED : 0);
    if (source->file == nullptr) return fail(std::string(zip_strerror(archive)));
    if (zstd) {
        source->zstd = ZSTD_createDStream();
        if (source->zstd == nullptr) return fail("Failure to allocate zstd decoder");
        source->expected_crc = stat.crc;
    }
    return ZipEntry(name, std::move(source));
}

}  // namespace tolvik::platform
