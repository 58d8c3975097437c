/*
 * Opens zip archives through libzip, either over bytes held in memory or over a file read through
 * a buffered window and a libzip callback source, and hands out entries that stream their
 * decompressed content. Opening runs libzip first, then walks the central directory again itself
 * to recover stored names that hold a NUL; that walk must agree with libzip's entry count, or the
 * open fails as inconsistent. zstd entries are opened raw and decoded here, with their CRC-32
 * checked at the end; libzip decodes the other methods. State owns the bytes, or through the
 * source the file descriptor, and each entry borrows the libzip handle.
 */
#include "platform/zip_reader.hpp"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvik::platform {

namespace {

// zstd has no number in libzip 1.7; it is the zip standard's method 93.
constexpr std::uint16_t METHOD_ZSTD = 93;

// Raw compressed bytes taken from libzip per refill of the zstd input; it sizes a fixed array
// inside each zstd entry's Source.
constexpr std::size_t ZSTD_INPUT_CHUNK = 64 * 1024;
// The read buffer of a bundle opened from its file.
constexpr std::size_t FILE_BUFFER_SIZE = 256 * 1024;

// The methods entry() accepts; any other fails with ZIP_UNSUPPORTED_METHOD before the entry is
// opened. libzip decodes store, deflate and bzip2; method 93 reaches this file's zstd decoder raw.
bool is_readable_method(std::uint16_t method) {
    return method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE || method == ZIP_CM_BZIP2 || method == METHOD_ZSTD;
}

// Used where the reader itself finds the fault (empty input, a directory that does not match), so
// the text still comes from libzip; the temporary error is finished before returning.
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
    // A CRC mismatch gets the same ZIP_INVALID_CHECKSUM text that finish() gives zstd entries, so
    // callers see one text whoever decoded the entry.
    if (zip_error_code_zip(error) == ZIP_ER_CRC) return std::string(ZIP_INVALID_CHECKSUM);
    return zip_error_strerror(error);
}

// Reads exactly out.size() bytes at the offset, or fails.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<char> out)>;

// Walks from the last byte to the first, shifting each in; e.g. bytes 50 4b 05 06 give 0x06054b50.
// `size` must be at most 8.
std::uint64_t little_endian(const char* data, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(data[i]);
    return value;
}

constexpr std::uint64_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr std::uint64_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint64_t ZIP64_END_RECORD_SIGNATURE = 0x06064b50;
constexpr std::uint64_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
// An end record is 22 bytes plus a comment of at most 0xffff bytes, which bounds how far from the
// end of the file it can lie.
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t MAX_COMMENT_SIZE = 0xffff;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;

// Where the directory starts, as an absolute offset in the archive, and how many entries it
// claims.
struct CentralDirectory {
    std::uint64_t offset = 0;
    std::uint64_t entries = 0;
};

// The central directory an end record at that position names, through its zip64 record
// where the classic fields overflow.
std::optional<CentralDirectory> central_directory_at(const ReadAt& read, std::uint64_t end_record,
                                                     const char* record) {
    // The classic end record holds the total entry count at offset 10 and the directory's offset
    // at 16; all ones in either field is the zip64 overflow marker.
    CentralDirectory directory{little_endian(record + 16, 4), little_endian(record + 10, 2)};
    if (directory.offset != 0xffffffff && directory.entries != 0xffff) return directory;
    // Without a zip64 locator the classic fields hold the true values.
    std::array<char, ZIP64_LOCATOR_SIZE> locator;
    // The zip64 locator sits immediately before the end record.
    if (end_record < ZIP64_LOCATOR_SIZE || !read(end_record - ZIP64_LOCATOR_SIZE, locator) ||
        little_endian(locator.data(), 4) != ZIP64_LOCATOR_SIGNATURE) {
        return directory;
    }
    std::array<char, ZIP64_END_RECORD_SIZE> zip64;
    // The locator's offset 8 holds the absolute position of the zip64 end record; if it leads
    // nowhere valid this candidate is dropped and the caller tries an earlier signature.
    if (!read(little_endian(locator.data() + 8, 8), zip64)) return std::nullopt;
    if (little_endian(zip64.data(), 4) != ZIP64_END_RECORD_SIGNATURE) return std::nullopt;
    // The zip64 end record holds the total entry count at offset 32 and the directory's offset at
    // 48.
    return CentralDirectory{little_endian(zip64.data() + 48, 8), little_endian(zip64.data() + 32, 8)};
}

// The stored names that hold a NUL, by index, if the directory can be walked for `count` entries.
std::optional<std::map<std::size_t, std::string>> names_with_nul(const ReadAt& read, CentralDirectory directory,
                                                                 std::size_t count) {
    // A different count means this end record is not the one libzip used, so the caller keeps
    // scanning.
    if (directory.entries != count) return std::nullopt;
    std::map<std::size_t, std::string> found;
    std::array<char, CENTRAL_HEADER_SIZE> header;
    std::string name;
    std::uint64_t position = directory.offset;
    for (std::size_t index = 0; index < count; ++index) {
        // A broken chain of headers drops the whole candidate rather than returning some of its
        // names.
        if (!read(position, header) || little_endian(header.data(), 4) != CENTRAL_HEADER_SIGNATURE) return std::nullopt;
        // The name length is at offset 28; with the extra field length (30) and comment length
        // (32) it gives the step to the next header, e.g. name 10, extra 24, comment 0 moves 46 +
        // 34 = 80 bytes on.
        std::size_t name_size = little_endian(header.data() + 28, 2);
        name.resize(name_size);
        if (!read(position + CENTRAL_HEADER_SIZE, name)) return std::nullopt;
        // Kept as the raw stored bytes, NUL included, keyed by directory index.
        if (name.find('\0') != std::string::npos) found.emplace(index, name);
        position += CENTRAL_HEADER_SIZE + name_size + little_endian(header.data() + 30, 2) +
                    little_endian(header.data() + 32, 2);
    }
    // An empty map is success: the directory was walked and no name holds a NUL.
    return found;
}

// libzip shows a NUL in a stored name as a space, whatever encoding is asked for, so the
// names are read once more from the central directory itself. The end record is looked
// for from the end, the last one whose directory holds as many entries as libzip found.
std::optional<std::map<std::size_t, std::string>> find_names_with_nul(const ReadAt& read, std::uint64_t size,
                                                                      std::size_t count) {
    // The tail spans the farthest an end record can lie from the end, 22 + 65535 = 65557 bytes, or
    // the whole file when it is smaller.
    std::uint64_t tail_size = std::min<std::uint64_t>(size, END_RECORD_SIZE + MAX_COMMENT_SIZE);
    // A file shorter than 22 bytes cannot hold an end record.
    if (tail_size < END_RECORD_SIZE) return std::nullopt;
    std::string tail(tail_size, '\0');
    std::uint64_t tail_start = size - tail_size;
    if (!read(tail_start, tail)) return std::nullopt;
    // `at` starts at the last position where a whole record fits and counts down to 0, so records
    // nearer the end are tried first; e.g. a 22-byte tail is tried at 0 only. Signature bytes
    // inside a comment or file data are turned down by the checks that follow.
    for (std::size_t at = tail_size - END_RECORD_SIZE + 1; at-- > 0;) {
        if (little_endian(tail.data() + at, 4) != END_RECORD_SIGNATURE) continue;
        auto directory = central_directory_at(read, tail_start + at, tail.data() + at);
        if (!directory) continue;
        if (auto found = names_with_nul(read, *directory, count)) return found;
    }
    // No candidate agreed with libzip; State::open turns this into an inconsistent-archive
    // failure.
    return std::nullopt;
}

// The lambda borrows `bytes` by reference, so the string must outlive it; State::bytes does.
ReadAt read_from_memory(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::span<char> out) {
        // The check is written as a subtraction so offset plus length cannot overflow; an empty
        // read exactly at the end succeeds.
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    };
}

// A bundle's file read at given offsets through a window read ahead in one go: libzip and
// the directory walk both read it in many small pieces, header by header, and a read per
// piece (with a seek before each, through stdio) cost a fifth of the unpacking.
class FileWindow {
public:
    // The window owns the descriptor and closes it once, on destruction; copying is deleted so no
    // second close can happen.
    FileWindow(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileWindow() { ::close(fd_); }
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    std::uint64_t size() const { return size_; }

    // Served from the buffer only when the whole range lies inside it; e.g. with 262144 bytes
    // buffered from 0, 100 bytes at 262100 run past the end, so the buffer is refilled from
    // 262100.
    bool read(std::uint64_t offset, std::span<char> out) {
        const bool inside = offset >= start_ && offset - start_ <= bytes_.size() &&
                            out.size() <= bytes_.size() - (offset - start_);
        // When fill cannot supply every requested byte (end of file, read error) nothing is copied
        // and the read fails.
        if (!inside && !fill(offset, out.size())) return false;
        std::memcpy(out.data(), bytes_.data() + (offset - start_), out.size());
        return true;
    }

private:
    // Reads from `offset` the larger of `needed` and FILE_BUFFER_SIZE, stopping early at end of
    // file, and succeeds only if at least `needed` bytes came in; start_ and bytes_ then describe
    // whatever was read, so later reads are checked against that.
    bool fill(std::uint64_t offset, std::size_t needed) {
        start_ = offset;
        bytes_.resize(std::max(needed, FILE_BUFFER_SIZE));
        std::size_t done = 0;
        while (done < bytes_.size()) {
            // pread takes the offset itself and leaves the descriptor's position alone, so no seek
            // state is kept.
            ssize_t n = ::pread(fd_, bytes_.data() + done, bytes_.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // A count of 0 marks end of file; other errors also end the fill, leaving the success
            // check to decide.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes_.resize(done);
        return done >= needed;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string bytes_;
};

// Borrows the window, which FileSource owns; it is used only inside State::open, while libzip
// still holds that source.
ReadAt read_from_file(FileWindow& window) {
    return [&window](std::uint64_t offset, std::span<char> out) { return window.read(offset, out); };
}

// The file as a libzip source, which owns it from its creation to ZIP_SOURCE_FREE.
struct FileSource {
    FileWindow window;
    // libzip's read cursor for this source, moved by READ and SEEK and reset by OPEN.
    std::uint64_t position = 0;
    // Filled on failure and handed back to libzip on ZIP_SOURCE_ERROR.
    zip_error_t error{};

    static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<FileSource*>(user);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                self->position = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                // The bytes left after the cursor, clamped so a cursor at or past the end gives 0
                // rather than wrapping.
                const std::uint64_t left = self->window.size() - std::min(self->position, self->window.size());
                // E.g. size 1000, cursor 900, length 4096 gives 100 bytes; at the end it gives 0,
                // which libzip takes as end of data.
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
                if (!self->window.read(self->position, {static_cast<char*>(data), count})) {
                    zip_error_set(&self->error, ZIP_ER_READ, EIO);
                    return -1;
                }
                self->position += count;
                return static_cast<zip_int64_t>(count);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = static_cast<zip_stat_t*>(data);
                zip_stat_init(stat);
                // Only the size is reported; libzip reads the rest from the archive itself.
                stat->size = self->window.size();
                stat->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_SEEK: {
                // libzip's helper reads the whence and offset from `data`; a result outside the
                // source sets the error and gives -1.
                const zip_int64_t to = zip_source_seek_compute_offset(
                    self->position, self->window.size(), data, length, &self->error);
                if (to < 0) return -1;
                self->position = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(self->position);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            // libzip's last call: the source deletes itself, and FileWindow's destructor closes
            // the descriptor, so nothing may touch `self` afterwards.
            case ZIP_SOURCE_FREE:
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // Commands left out of this list reach the default case and fail as unsupported.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

}  // namespace

// State stays behind a unique_ptr, so moving a ZipArchive never moves `bytes`, into which the
// buffer source points; `bytes` stays empty for an archive opened from a file.
struct ZipArchive::State {
    std::string bytes;
    zip_t* archive = nullptr;
    std::map<std::size_t, std::string> names_with_nul;  // as stored

    ~State() {
        // The destructor body runs before the members are destroyed, so the archive is discarded,
        // without writing, while `bytes` still exists.
        if (archive) zip_discard(archive);
    }

    // Opens the archive over the source, which it takes over whatever the outcome, and
    // reads the stored names through `read` from the archive's `size` bytes.
    Result<void> open(zip_source_t* source, const ReadAt& read, std::uint64_t size);
};

struct ZipEntry::Source {
    zip_file_t* file = nullptr;

    // Only for zstd entries, whose raw bytes libzip hands over undecoded.
    ZSTD_DStream* zstd = nullptr;
    // Raw zstd bytes from libzip; `input` points into this array and zstd advances its pos.
    std::array<char, ZSTD_INPUT_CHUNK> input_chunk{};
    ZSTD_inBuffer input{input_chunk.data(), 0, 0};
    bool input_ended = false;
    // Starts nonzero so the first read cannot finish before zstd has been called at least once.
    std::size_t frame_remaining = 1;  // zstd's hint: 0 once the last frame is complete
    std::uint32_t expected_crc = 0;
    // zlib's initial CRC-32 value, updated over the decoded bytes as they are returned.
    uLong crc = crc32(0, nullptr, 0);
    bool ended = false;

    ~Source() {
        if (zstd) ZSTD_freeDStream(zstd);
        if (file) zip_fclose(file);
    }

    // libzip decodes the entry and checks its CRC itself; a negative count becomes the error text.
    Result<std::size_t> read_decoded(std::span<char> out) {
        zip_int64_t n = zip_fread(file, out.data(), out.size());
        if (n < 0) return fail(file_error_text(file));
        return static_cast<std::size_t>(n);
    }

    // Loops until at least one decoded byte is out, refilling the input one chunk at a time, so a
    // return of 0 only ever means the end.
    Result<std::size_t> read_zstd(std::span<char> out) {
        // After finish, reads return 0 without touching libzip, whatever finish returned.
        if (ended) return std::size_t{0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        while (output.pos == 0) {
            // Refills only once zstd has used up the chunk; a count of 0 from libzip marks the end
            // of the raw data.
            if (input.pos == input.size && !input_ended) {
                zip_int64_t n = zip_fread(file, input_chunk.data(), input_chunk.size());
                if (n < 0) return fail(file_error_text(file));
                input = {input_chunk.data(), static_cast<std::size_t>(n), 0};
                input_ended = n == 0;
            }
            bool input_exhausted = input_ended && input.pos == input.size;
            // All input used and the last frame complete: the content has ended.
            if (input_exhausted && frame_remaining == 0) return finish();
            std::size_t hint = ZSTD_decompressStream(zstd, &output, &input);
            if (ZSTD_isError(hint)) return fail(std::string(ZSTD_getErrorName(hint)));
            // zstd returns 0 once a frame is fully decoded and flushed; anything else means it
            // expects more.
            frame_remaining = hint;
            // Called once more with no input left, zstd has flushed all it holds.
            if (output.pos == 0 && input_exhausted) return finish();
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(output.pos));
        return output.pos;
    }

    // `ended` is set first, so the verdict below is given once and later reads return 0.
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
    // An empty buffer returns 0 without reading, and 0 also means end, so callers must pass room
    // to tell the two apart.
    if (out.empty()) return std::size_t{0};
    // The decoder exists only for method 93 entries.
    if (source_->zstd) return source_->read_zstd(out);
    return source_->read_decoded(out);
}

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

namespace {

// Takes the source over, whatever the outcome.
Result<zip_t*> open_source(zip_source_t* source) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // zip_open_from_source leaves a source it could not open with the caller, so it is freed
        // here; on success the archive owns it.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    zip_error_fini(&error);
    return archive;
}

// For paths that return straight after: takes the text and finishes the error in one step.
std::string source_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

}  // namespace

// libzip opens first, because its entry count is what the directory walk is checked against.
Result<void> ZipArchive::State::open(zip_source_t* source, const ReadAt& read, std::uint64_t size) {
    auto opened = open_source(source);
    if (!opened) return fail(std::move(opened).error());
    archive = *opened;
    auto names = find_names_with_nul(read, size, static_cast<std::size_t>(zip_get_num_entries(archive, 0)));
    // No end record whose directory matches libzip's count: reported as an inconsistent archive.
    if (!names) return fail(libzip_error_text(ZIP_ER_INCONS));
    names_with_nul = std::move(*names);
    return {};
}

Result<ZipArchive> ZipArchive::open(std::string bytes) {
    // libzip takes an empty file for an empty archive; an archive has at least its end record.
    if (bytes.empty()) return fail(libzip_error_text(ZIP_ER_NOZIP));

    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    // The buffer source points into state->bytes without copying, and freep 0 leaves that memory
    // to the string.
    zip_source_t* source = zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
    if (source == nullptr) return fail(source_error_text(&error));
    zip_error_fini(&error);
    auto opened = state->open(source, read_from_memory(state->bytes), state->bytes.size());
    if (!opened) return fail(std::move(opened).error());
    return ZipArchive(std::move(state));
}

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
    struct stat info {};
    // An empty file is refused like empty bytes in open(), since libzip would take it for an empty
    // archive.
    if (::fstat(fd, &info) != 0 || info.st_size == 0) {
        ::close(fd);
        return fail(libzip_error_text(info.st_size == 0 ? ZIP_ER_NOZIP : ZIP_ER_READ));
    }
    // The source owns the descriptor from here on.
    auto* file_source = new FileSource{FileWindow(fd, static_cast<std::uint64_t>(info.st_size))};
    // Initialised before libzip can call back and set it.
    zip_error_init(&file_source->error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&FileSource::callback, file_source, &error);
    if (source == nullptr) {
        // libzip did not take the source, so deleting it here closes the descriptor.
        delete file_source;
        return fail(source_error_text(&error));
    }
    zip_error_fini(&error);
    auto state = std::make_unique<State>();
    // From here on the source belongs to libzip; the window is only borrowed for the directory
    // walk.
    auto opened = state->open(source, read_from_file(file_source->window), file_source->window.size());
    if (!opened) return fail(std::move(opened).error());
    return ZipArchive(std::move(state));
}

// The count the directory walk was checked against when the archive opened.
std::size_t ZipArchive::size() const { return static_cast<std::size_t>(zip_get_num_entries(state_->archive, 0)); }

Result<ZipEntry> ZipArchive::entry(std::size_t index) const {
    zip_t* archive = state_->archive;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(std::string(zip_strerror(archive)));
    constexpr zip_uint64_t needed = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    // Without method, encryption and CRC the entry cannot be judged or checked, so it is refused
    // as inconsistent.
    if ((stat.valid & needed) != needed) return fail(libzip_error_text(ZIP_ER_INCONS));

    // Checked before the method, so an encrypted entry reports ZIP_PASSWORD_REQUIRED whatever its
    // method.
    if (stat.encryption_method != ZIP_EM_NONE) return fail(std::string(ZIP_PASSWORD_REQUIRED));
    if (!is_readable_method(stat.comp_method)) return fail(std::string(ZIP_UNSUPPORTED_METHOD));

    // Strict: code page 437 unless the entry says UTF-8, whatever the bytes look like.
    const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    if (decoded == nullptr) return fail(std::string(zip_strerror(archive)));
    auto stored = state_->names_with_nul.find(index);
    // A name with a NUL comes out as its stored bytes, replacing libzip's text.
    std::string name = stored != state_->names_with_nul.end() ? stored->second : std::string(decoded);

    auto source = std::make_unique<ZipEntry::Source>();
    bool zstd = stat.comp_method == METHOD_ZSTD;
    // zstd entries are opened with ZIP_FL_COMPRESSED so libzip hands over raw bytes; their CRC is
    // checked here, in finish(), against stat.crc.
    source->file = zip_fopen_index(archive, index, zstd ? ZIP_FL_COMPRESSED : 0);
    if (source->file == nullptr) return fail(std::string(zip_strerror(archive)));
    if (zstd) {
        source->zstd = ZSTD_createDStream();
        // On failure the Source's destructor closes the file already opened.
        if (source->zstd == nullptr) return fail("Failure to allocate zstd decoder");
        source->expected_crc = stat.crc;
    }
    return ZipEntry(std::move(name), std::move(source));
}

}  // namespace tolvik::platform
