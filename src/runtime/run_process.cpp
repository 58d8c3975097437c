#include "runtime/run_process.hpp"

#include "runtime/run_blocking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace tolvik::runtime {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The two ends of a pipe, closed when dropped.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
};

// One descriptor, closed when dropped.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Reads both pipes until the child has closed them, so neither can fill up and block it.
void drain(Pipe* out, std::string& out_text, Pipe* err, std::string& err_text) {
    std::array<pollfd, 2> fds{};
    std::array<std::string*, 2> sinks{&out_text, &err_text};
    fds[0].fd = out ? out->read_end : -1;
    fds[1].fd = err ? err->read_end : -1;
    for (auto& fd : fds) fd.events = POLLIN;
    char buffer[4096];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
}

// What the child needs between fork and exec, all made before the fork: the child of a
// threaded process may only make async-signal-safe calls, so it allocates nothing.
struct ChildSetup {
    int stdout_fd;
    int stderr_fd;
    int dev_null;
    int exec_error;
    int descriptor_limit;
    char** args;
};

int descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20) {
        return 1 << 20;
    }
    return static_cast<int>(limit.rlim_cur);
}

// Closes every descriptor from `first` to `last` (inclusive).
void close_descriptors(int first, int last, int descriptor_limit) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9 have no close_range.
    for (int fd = first; fd <= last && fd < descriptor_limit; ++fd) close(fd);
}

// The child: the three standard streams, nothing else of the agent's, then the program.
// Descriptors the agent opened without close-on-exec (sockets among them) never reach it.
[[noreturn]] void exec_child(const ChildSetup& setup) {
    if (dup2(setup.dev_null, STDIN_FILENO) < 0 || dup2(setup.stdout_fd, STDOUT_FILENO) < 0 ||
        dup2(setup.stderr_fd, STDERR_FILENO) < 0) {
        const int code = errno;
        (void)!write(setup.exec_error, &code, sizeof code);
        _exit(127);
    }
    close_descriptors(3, setup.exec_error - 1, setup.descriptor_limit);
    close_descriptors(setup.exec_error + 1, std::numeric_limits<int>::max(), setup.descriptor_limit);
    execvp(setup.args[0], setup.args);
    const int code = errno;
    (void)!write(setup.exec_error, &code, sizeof code);
    _exit(127);
}

// The errno of a failed exec, or nothing once the exec has closed the pipe.
std::optional<int> read_exec_error(int fd) {
    int code = 0;
    ssize_t n;
    while ((n = read(fd, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof code)) return code;
    return std::nullopt;
}

}  // namespace

Result<ProcessOutput> run_process_blocking(const std::vector<std::string>& argv, Output stdout_mode,
                                           Output stderr_mode) {
    if (argv.empty()) return fail("no program given");

    Pipe out, err, exec_error;
    int fds[2];
    if (stdout_mode == Output::Capture) {
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
        out.read_end = fds[0];
        out.write_end = fds[1];
    }
    if (stderr_mode == Output::Capture) {
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
        err.read_end = fds[0];
        err.write_end = fds[1];
    }
    // Closed by a successful exec; otherwise the child writes its errno here.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
    exec_error.read_end = fds[0];
    exec_error.write_end = fds[1];

    const Descriptor dev_null{open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (dev_null.fd < 0) return fail(os_error(errno));

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const ChildSetup setup{
        .stdout_fd = stdout_mode == Output::Capture ? out.write_end : dev_null.fd,
        .stderr_fd = stderr_mode == Output::Capture ? err.write_end : dev_null.fd,
        .dev_null = dev_null.fd,
        .exec_error = exec_error.write_end,
        .descriptor_limit = descriptor_limit(),
        .args = args.data(),
    };
    const pid_t pid = fork();
    if (pid < 0) return fail(os_error(errno));
    if (pid == 0) exec_child(setup);

    // Only the child writes now; our copies would keep the pipes open forever.
    for (Pipe* p : {&out, &err, &exec_error}) {
        if (p->write_end >= 0) {
            close(p->write_end);
            p->write_end = -1;
        }
    }

    if (auto start_error = read_exec_error(exec_error.read_end)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error(*start_error));
    }

    ProcessOutput result;
    drain(stdout_mode == Output::Capture ? &out : nullptr, result.stdout_text,
          stderr_mode == Output::Capture ? &err : nullptr, result.stderr_text);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

boost::asio::awaitable<Result<ProcessOutput>> run_process(std::vector<std::string> argv, Output stdout_mode,
                                                          Output stderr_mode) {
    // Named rather than a temporary inside the co_await: GCC 12 destroys such a temporary
    // twice when the coroutine resumes.
    auto job = [argv = std::move(argv), stdout_mode, stderr_mode] {
        return run_process_blocking(argv, stdout_mode, stderr_mode);
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace tolvik::runtime
