/*
 * The kernel's identification and release come from running the uname program twice through
 * runtime::run_process. The release then names the kernel build configuration file, which is read
 * from the boot directory. Command output is turned into text with utf8::to_text_lossy. The
 * configuration file, by contrast, must be valid UTF-8, or the call fails naming the file.
 */
#include "parts/system_info.hpp"

#include "platform/utf8.hpp"
#include "runtime/run_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvik::parts::system_info {

namespace net = boost::asio;

namespace {

// Only the standard output counts; the exit status and standard error are not looked at.
net::awaitable<Result<std::string>> uname_output(const std::string& program, std::string argument) {
    std::vector<std::string> argv{program, std::move(argument)};
    auto output = co_await runtime::run_process(std::move(argv));
    if (!output) co_return fail(output.error());
    // Output bytes are converted here rather than validated, so odd output does not fail the call.
    co_return utf8::to_text_lossy(output->stdout_text);
}

Result<std::string> read_whole_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("could not open " + file.string() + ": " + std::strerror(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried instead of reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is taken before close, since close may change errno.
            std::string reason = std::strerror(errno);
            ::close(fd);
            return fail("could not read " + file.string() + ": " + reason);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

net::awaitable<Result<UnameInfo>> get_uname_info(std::string uname_program) {
    // The two commands run in order, and a failure of "-a" returns before "-r" is run.
    auto identification = co_await uname_output(uname_program, "-a");
    if (!identification) co_return fail(identification.error());
    auto release = co_await uname_output(uname_program, "-r");
    if (!release) co_return fail(release.error());
    co_return UnameInfo{std::move(*identification), std::move(*release)};
}

Result<std::string> get_kernel_config(std::string_view release, const std::filesystem::path& boot_dir) {
    // The line feed uname prints after the release is trimmed, so the file name ends at the
    // release itself.
    auto file = boot_dir / ("config-" + std::string(utf8::trim_white_space(release)));
    struct stat status {};
    // Any stat failure, not only a missing file, gives this message. A file that exists but cannot
    // be read fails later with the system's reason.
    if (::stat(file.c_str(), &status) != 0) return fail("Kernel config not found");

    auto text = read_whole_file(file);
    if (!text) return text;
    if (auto valid = utf8::validate(*text); !valid) return fail(file.string() + ": " + valid.error());
    return text;
}

}  // namespace tolvik::parts::system_info
