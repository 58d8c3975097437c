#include "platform/replace_file.hpp"

#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tolvik::platform {

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::platform::replace_file";

std::string os_error(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string(std::strerror(errno)));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes the directory's entries (the rename) durable. A directory whose file system cannot
// flush it (EINVAL) has nothing more to flush.
Result<void> sync_directory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot open the directory", directory));
    Result<void> synced;
    if (::fsync(fd) != 0 && errno != EINVAL) synced = fail(os_error("cannot flush the directory", directory));
    ::close(fd);
    return synced;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    return detail::replace_file(path, content, mode, sync_directory);
}

Result<void> detail::replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                  FlushDirectory flush_directory) {
    const std::string directory = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    std::string temporary = directory + "/." + path.filename().string() + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error("cannot create", temporary));
    auto give_up = [&](std::string why) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return fail(std::move(why));
    };

    if (::fchmod(fd, mode) != 0) return give_up(os_error("cannot set the mode of", temporary));
    if (auto written = write_all(fd, content); !written) {
        return give_up("cannot write " + temporary + ": " + written.error());
    }
    // The content reaches the disk before the rename can: otherwise a power cut may leave
    // the new name on an empty file.
    if (::fsync(fd) != 0) return give_up(os_error("cannot flush", temporary));
    int closing = std::exchange(fd, -1);
    if (::close(closing) != 0) return give_up(os_error("cannot write", temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(os_error("cannot rename into place", temporary));
    // The new file is in place: a power cut may still bring the old one back, which is
    // worth a warning but does not undo the replacement.
    if (auto synced = flush_directory(directory); !synced) {
        log::warn(LOG_TARGET, "Replaced {}, but {}", log::escaped(path.string()), log::escaped(synced.error()));
    }
    return {};
}

}  // namespace tolvik::platform
