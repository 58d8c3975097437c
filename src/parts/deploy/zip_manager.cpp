/*
 * Downloads a program's bundle archive, unpacks it into a staging directory beside the bundle
 * directory, and swaps it into place. StagedBundle::prepare creates the staging directory with an
 * unpacked subdirectory inside it. download_and_unpack writes the HTTP body to the staging archive
 * file, extracts the entries through extract_zip and unpack_entry, then removes the archive.
 * put_in_place swaps unpacked() with the bundle directory through replace_directory, leaving the
 * previous bundle inside the staging directory, and take_back reverses that swap. A StagedBundle
 * owns its staging directory and removes it on destruction, which release runs through
 * run_blocking.
 */
#include "parts/deploy/zip_manager.hpp"

#include "parts/program_id.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/zip_reader.hpp"
#include "runtime/run_blocking.hpp"

#include <boost/beast/http/status.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace tolvik::parts::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::deploy";

// Each read of an entry fills at most this many bytes, into a buffer that copy_content keeps on
// the stack.
constexpr std::size_t COPY_CHUNK = 64 * 1024;
// A large bundle on a slow link takes long; a stalled one is ended by the low-speed limit.
constexpr std::chrono::minutes BUNDLE_DOWNLOAD_TIMEOUT{60};

// Wraps the current errno, so it must be called right after the failing call, before anything else
// can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Beside the bundle directory, on the same file system, so that it can be swapped in.
fs::path staging_directory(const fs::path& programs_dir, std::string_view program_id) {
    // Plain concatenation with one slash: "/data/programs" and ID "p" give "/data/programs/"
    // followed by staging_name("p").
    return ZipManager::ensure_trailing_slash(programs_dir.string()) + staging_name(program_id);
}

bool is_directory_entry(std::string_view name) {
    // A name ending in either kind of slash is a directory entry; an empty name is not.
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Owns one descriptor and closes it on destruction. A negative value, such as a failed open's -1,
// is never closed, and copying is deleted so that no descriptor is closed twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // write may accept fewer bytes than asked for. The loop moves past what was written and
        // tries again, and a call interrupted by a signal is retried.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error().message());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> copy_content(platform::ZipEntry& entry, int fd) {
    std::array<char, COPY_CHUNK> buffer;
    for (;;) {
        // read reports how many bytes it filled. Zero ends the entry, so an empty archived file
        // still creates an empty target.
        auto n = entry.read(buffer);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return {};
        if (auto written = write_all(fd, buffer.data(), *n); !written) return written;
    }
}

// Writes one entry below the staging directory; the log lines show where it will end up.
bool unpack_entry(platform::ZipEntry& entry, std::string_view program_id, const fs::path& directory,
                  const fs::path& staging) {
    const std::string& name = entry.name();
    // `shown` is where the file will sit once the bundle is in place, and is used only in log
    // lines; only `target`, inside the staging area, is written.
    fs::path shown = directory / name;
    fs::path target = staging / name;
    std::error_code ec;

    if (is_directory_entry(name)) {
        log::info(TARGET, "Creating directory: '{}' for program {}", log::escaped(shown.string()),
                  log::escaped(program_id));
        fs::create_directories(target, ec);
        if (ec) {
            log::error(TARGET, "Failed to create directory '{}': {}", log::escaped(shown.string()), ec.message());
            return false;
        }
        return true;
    }

    fs::path parent = target.parent_path();
    // An error while checking the parent counts as absent, and create_directories then reports the
    // actual problem.
    if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) {
            log::error(TARGET, "Failed to create parent directory '{}': {}", log::escaped(shown.parent_path().string()),
                       ec.message());
            return false;
        }
    }
    log::info(TARGET, "Extracting file: '{}' for program {}", log::escaped(shown.string()), log::escaped(program_id));
    // Modes stored in the archive are not applied: 0666 less the umask, like any new file.
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        log::error(TARGET, "Failed to create file '{}': {}", log::escaped(shown.string()), last_error().message());
        return false;
    }
    if (auto copied = copy_content(entry, file.get()); !copied) {
        log::error(TARGET, "Failed to copy content to file '{}': {}", log::escaped(shown.string()),
                   log::escaped(copied.error()));
        return false;
    }
    return true;
}

// "404 Not Found"; a number without a standard phrase gets "<unknown status code>".
std::string status_line(int status) {
    namespace http = boost::beast::http;
    http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, http::obsolete_reason(known));
}

}  // namespace

StagedBundle::StagedBundle(fs::path staging, fs::path directory)
    : staging_(std::move(staging)), directory_(std::move(directory)) {}

// The moved-from bundle gets an empty staging path, so its destructor removes nothing and only
// this object owns the directory.
StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : staging_(std::exchange(other.staging_, {})), directory_(std::move(other.directory_)) {}

StagedBundle& StagedBundle::operator=(StagedBundle&& other) noexcept {
    // Swapping rather than overwriting hands this object's old staging directory to `other`, whose
    // destructor then removes it.
    std::swap(staging_, other.staging_);
    std::swap(directory_, other.directory_);
    return *this;
}

StagedBundle::~StagedBundle() {
    // An empty path marks a bundle that owns nothing: one that was moved from, or whose path was
    // cleared by prepare or by a failed take_back.
    if (staging_.empty()) return;
    std::error_code ec;
    // Everything under the staging directory is removed, including a previous bundle that
    // put_in_place left there. A failure can only be logged, since a destructor has no way to
    // report it.
    fs::remove_all(staging_, ec);
    if (ec) log::warn(TARGET, "Failed to remove the staging directory '{}': {}", log::escaped(staging_.string()), ec.message());
}

Result<StagedBundle, std::error_code> StagedBundle::prepare(const fs::path& programs_dir, std::string_view program_id) {
    StagedBundle staged(staging_directory(programs_dir, program_id), bundle_directory(programs_dir, program_id));
    if (auto made = ZipManager::recreate_directory(staged.staging_); !made) {
        // Nothing of ours is there to remove.
        staged.staging_.clear();
        return fail(made.error());
    }
    // staging_ is set by now, so a failing mkdir returns while `staged` is destroyed, and the
    // fresh staging directory is removed with it.
    if (::mkdir(staged.unpacked().c_str(), 0777) != 0) return fail(last_error());
    return staged;
}

bool StagedBundle::put_in_place() const {
    // With the exchange, the previous bundle ends up in unpacked(); without it, in aside(); and
    // when there was no previous bundle, nowhere.
    if (auto placed = replace_directory(unpacked(), directory_, aside()); !placed) {
        log::error(TARGET, "Failed to put bundle directory '{}' in place: {}", log::escaped(directory_.string()),
                   placed.error().message());
        return false;
    }
    return true;
}

bool StagedBundle::take_back() {
    // put_in_place left the previous bundle aside where the file system cannot swap, in
    // unpacked() where it swapped, and nowhere when there was none.
    std::error_code ignored;
    Result<void, std::error_code> restored;
    // aside() is checked first, because only the non-swapping path of put_in_place creates it.
    if (fs::exists(aside(), ignored)) {
        // Through replace_directory again, so the previous bundle returns in one step where the
        // exchange works. Either way, the new bundle ends up inside the staging directory, where
        // the destructor removes it.
        restored = replace_directory(aside(), directory_, unpacked());
    } else if (fs::exists(unpacked(), ignored)) {
        restored = replace_directory(unpacked(), directory_, aside());
    } else if (::rename(directory_.c_str(), unpacked().c_str()) != 0) {
        restored = fail(last_error());
    }
    if (!restored) {
        log::error(TARGET, "Failed to put the previous bundle back in '{}': {}", log::escaped(directory_.string()),
                   restored.error().message());
        // The staging directory may now hold the only copy of the previous bundle, so it is no
        // longer removed on destruction.
        staging_.clear();
        return false;
    }
    return true;
}

int exchange_directories(const char* from, const char* to) {
    // RENAME_EXCHANGE swaps both paths in one step. It fails with ENOENT when either path is
    // missing and with EINVAL where the file system does not support it, the two cases
    // replace_directory handles.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

Result<void, std::error_code> replace_directory(const fs::path& next, const fs::path& directory, const fs::path& aside,
                                                ExchangeDirectories exchange) {
    // In one step, so that the bundle path never goes missing.
    if (exchange(next.c_str(), directory.c_str()) == 0) return {};
    // errno is copied at once, before the renames below can change it.
    int error = errno;
    if (error == ENOENT) {
        // No previous bundle to swap with.
        if (::rename(next.c_str(), directory.c_str()) != 0) return fail(last_error());
        return {};
    }
    if (error != EINVAL) return fail(std::error_code(error, std::generic_category()));
    // The file system cannot swap: the bundle path is missing between these two renames.
    if (::rename(directory.c_str(), aside.c_str()) != 0) return fail(last_error());
    if (::rename(next.c_str(), directory.c_str()) != 0) {
        std::error_code failed = last_error();
        (void)::rename(aside.c_str(), directory.c_str());
        return fail(failed);
    }
    return {};
}

bool ZipManager::extract_zip(platform::ZipArchive& archive, std::string_view program_id,
                             const StagedBundle& staged) const {
    const fs::path& directory = staged.directory();
    log::info(TARGET, "Starting file extraction to '{}' for program {}", log::escaped(directory.string()),
              log::escaped(program_id));
    // Entries are taken in archive order. Since unpack_entry creates any missing parents, a file
    // may come before its directory's entry.
    for (std::size_t index = 0; index < archive.size(); ++index) {
        auto entry = archive.entry(index);
        if (!entry) {
            log::error(TARGET, "Failed to get file at index {} from zip for program {}: {}", index,
                       log::escaped(program_id), log::escaped(entry.error()));
            return false;
        }
        // A rejected name is skipped and the rest of the bundle still unpacks. Only an unreadable
        // entry or a failed write ends the extraction.
        if (!is_safe_entry_name(entry->name())) {
            log::info(TARGET, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                      log::escaped(entry->name()), log::escaped(program_id));
            continue;
        }
        if (!unpack_entry(*entry, program_id, directory, staged.unpacked())) return false;
    }
    log::info(TARGET, "File extraction complete for program {}", log::escaped(program_id));
    return true;
}

std::string bundle_directory(const fs::path& programs_dir, std::string_view program_id) {
    // Same joining as staging_directory: "/data/programs" and "p" give "/data/programs/p", and an
    // empty programs_dir gives just "p".
    return ZipManager::ensure_trailing_slash(programs_dir.string()) + std::string(program_id);
}

bool is_safe_entry_name(std::string_view name) {
    // An embedded NUL would cut the name short once it is passed to the file system as a C string.
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/')) return false;
    // depth counts levels below the bundle directory, and a ".." that would take it below zero
    // rejects the name. For "a/../../b": "a" gives 1, the first ".." gives 0 and the second gives
    // -1, so the name is refused, while "a/../b" passes.
    int depth = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
        // npos as a length takes the rest of the name, so the last component needs no special
        // case.
        std::string_view component = name.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty component ("a//b") resolves like "." does, so it must not count as a level.
        if (component == "..") {
            if (--depth < 0) return false;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
    // An empty text stays empty rather than becoming "/", and a trailing backslash counts as a
    // separator; "dir" becomes "dir/".
    if (text.empty() || text.back() == '/' || text.back() == '\\') return std::string(text);
    return std::string(text) + "/";
}

Result<void, std::error_code> ZipManager::recreate_directory(const fs::path& path) {
    std::error_code ec;
    // A path that cannot even be queried is taken as absent; mkdir then says what is wrong.
    if (fs::exists(fs::symlink_status(path, ec))) {
        fs::remove_all(path, ec);
        if (ec) return fail(ec);
    }
    // mkdir rather than create_directories, so the parent must already exist; 0777 is reduced by
    // the umask.
    if (::mkdir(path.c_str(), 0777) != 0) return fail(last_error());
    return {};
}

boost::asio::awaitable<std::optional<StagedBundle>> ZipManager::download_and_extract_zip(std::string url,
                                                                                       std::string program_id,
                                                                                       fs::path programs_dir) const {
    log::info(TARGET, "About to process bundle file for program {}", log::escaped(program_id));
    // The body goes straight to a file, so a bundle of any size needs no more memory than a small one.
    auto prepared = co_await runtime::run_blocking([&] { return StagedBundle::prepare(programs_dir, program_id); });
    if (!prepared) {
        log::error(TARGET, "Failed to recreate directory '{}': {}",
                   log::escaped(bundle_directory(programs_dir, program_id)),
                   prepared.error().message());
        co_return std::nullopt;
    }
    std::optional<StagedBundle> staged(std::move(*prepared));
    // After a failed download or unpack, release removes the staging tree and empties `staged`, so
    // the caller gets nullopt.
    if (!co_await download_and_unpack(url, program_id, *staged)) co_await release(staged);
    co_return staged;
}

boost::asio::awaitable<bool> ZipManager::download_and_unpack(const std::string& url, const std::string& program_id,
                                                             const StagedBundle& staged) const {
    // The bundle URL carries its own authority: no headers or credentials of the agent's.
    platform::HttpClient client;
    platform::HttpRequest request;
    request.url = url;
    request.timeout = BUNDLE_DOWNLOAD_TIMEOUT;
    auto response = co_await client.download_to_file(std::move(request), staged.archive_file());
    if (!response) {
        log::error(TARGET, "Failed to download ZIP from {}: {}", log::escaped(url), log::escaped(response.error()));
        co_return false;
    }
    // Only 2xx counts. For any other status, whatever body was written stays in the archive file
    // until the staging directory is removed.
    if (response->status < 200 || response->status > 299) {
        log::error(TARGET, "Failed to download ZIP: {} returned status {}", log::escaped(url), status_line(response->status));
        co_return false;
    }
    log::info(TARGET, "Bundle downloaded successfully for program {}", log::escaped(program_id));
    log::info(TARGET, "Preparing bundle directory at '{}'", log::escaped(staged.directory().string()));
    // Thousands of files decompressed and written: the longest file job of a deployment.
    auto unpack = [&] {
        {
            // Opened in its own scope, so the archive is closed before its file is removed below.
            auto archive = platform::ZipArchive::open_file(staged.archive_file());
            if (!archive) {
                log::error(TARGET, "Failed to open ZIP archive for program {}: {}", log::escaped(program_id),
                           log::escaped(archive.error()));
                return false;
            }
            if (!extract_zip(*archive, program_id, staged)) return false;
        }
        // The unpacked bundle is all that is needed from here on.
        std::error_code ignored;
        // A failure to remove the file is ignored; it goes at the latest with the staging
        // directory.
        fs::remove(staged.archive_file(), ignored);
        return true;
    };
    // The extraction and the archive removal both run through run_blocking, and the result is the
    // lambda's.
    co_return co_await runtime::run_blocking(std::move(unpack));
}

boost::asio::awaitable<void> release(std::optional<StagedBundle>& staged) {
    // An empty optional needs nothing. Otherwise the reset, which runs ~StagedBundle and its
    // remove_all, goes through run_blocking and leaves `staged` empty.
    if (!staged) co_return;
    co_await runtime::run_blocking([&staged] { staged.reset(); });
}

}  // namespace tolvik::parts::deploy
