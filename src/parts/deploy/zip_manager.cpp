#include "parts/deploy/zip_manager.hpp"

#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/zip_reader.hpp"

#include <boost/beast/http/status.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tolvik::parts::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::deploy";

constexpr std::size_t COPY_CHUNK = 64 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Beside the bundle directory, on the same file system, so that it can be swapped in.
fs::path staging_directory(const fs::path& programs_dir, std::string_view program_id) {
    return ZipManager::ensure_trailing_slash(programs_dir.string()) + "." + std::string(program_id) + ".staging";
}

bool is_directory_entry(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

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

bool unpack(std::string bytes, std::string_view program_id, const fs::path& directory, const fs::path& staging) {
    auto archive = platform::ZipArchive::open(std::move(bytes));
    if (!archive) {
        log::error(TARGET, "Failed to open ZIP archive for program {}: {}", log::escaped(program_id),
                   log::escaped(archive.error()));
        return false;
    }
    log::info(TARGET, "Starting file extraction to '{}' for program {}", log::escaped(directory.string()),
              log::escaped(program_id));
    for (std::size_t index = 0; index < archive->size(); ++index) {
        auto entry = archive->entry(index);
        if (!entry) {
            log::error(TARGET, "Failed to get file at index {} from zip for program {}: {}", index,
                       log::escaped(program_id), log::escaped(entry.error()));
            return false;
        }
        if (!is_safe_entry_name(entry->name())) {
            log::info(TARGET, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                      log::escaped(entry->name()), log::escaped(program_id));
            continue;
        }
        if (!unpack_entry(*entry, program_id, directory, staging)) return false;
    }
    return true;
}

// Swaps the staging directory with the bundle directory in one step, so that the bundle
// path never goes missing, then removes what was swapped out.
Result<void, std::error_code> put_in_place(const fs::path& staging, const fs::path& directory) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec)
            log::warn(TARGET, "Failed to remove the previous bundle at '{}': {}", log::escaped(staging.string()),
                      ec.message());
        return {};
    }
    if (errno != ENOENT) return fail(last_error());
    // No previous bundle to swap with.
    if (::rename(staging.c_str(), directory.c_str()) != 0) return fail(last_error());
    return {};
}

// "404 Not Found"; a number without a standard phrase gets "<unknown status code>".
std::string status_line(int status) {
    namespace http = boost::beast::http;
    http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, http::obsolete_reason(known));
}

void remove_staging(const fs::path& staging) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

}  // namespace

std::string bundle_directory(const fs::path& programs_dir, std::string_view program_id) {
    return ZipManager::ensure_trailing_slash(programs_dir.string()) + std::string(program_id);
}

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/')) return false;
    int depth = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = name.find('/', start);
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
    if (::mkdir(path.c_str(), 0777) != 0) return fail(last_error());
    return {};
}

boost::asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string url, std::string program_id,
                                                                 fs::path programs_dir) const {
    log::info(TARGET, "About to process bundle file for program {}", log::escaped(program_id));
    // The bundle URL carries its own authority: no headers or credentials of the agent's.
    platform::HttpClient client;
    platform::HttpRequest request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (!response) {
        log::error(TARGET, "Failed to download ZIP from {}: {}", log::escaped(url), log::escaped(response.error()));
        co_return false;
    }
    if (response->status < 200 || response->status > 299) {
        log::error(TARGET, "Failed to download ZIP: {} returned status {}", log::escaped(url),
                   status_line(response->status));
        co_return false;
    }
    log::info(TARGET, "Bundle downloaded successfully for program {}", log::escaped(program_id));
    co_return extract_zip(std::move(response->body), program_id, programs_dir);
}

bool ZipManager::extract_zip(std::string bytes, std::string_view program_id, const fs::path& programs_dir) const {
    fs::path directory = bundle_directory(programs_dir, program_id);
    fs::path staging = staging_directory(programs_dir, program_id);
    log::info(TARGET, "Preparing bundle directory at '{}'", log::escaped(directory.string()));
    if (auto made = recreate_directory(staging); !made) {
        log::error(TARGET, "Failed to recreate directory '{}': {}", log::escaped(directory.string()),
                   made.error().message());
        return false;
    }
    if (!unpack(std::move(bytes), program_id, directory, staging)) {
        remove_staging(staging);
        return false;
    }
    if (auto placed = put_in_place(staging, directory); !placed) {
        log::error(TARGET, "Failed to put bundle directory '{}' in place: {}", log::escaped(directory.string()),
                   placed.error().message());
        remove_staging(staging);
        return false;
    }
    log::info(TARGET, "File extraction complete for program {}", log::escaped(program_id));
    return true;
}

}  // namespace tolvik::parts::deploy
