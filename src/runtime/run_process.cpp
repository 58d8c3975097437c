#include "runtime/run_process.hpp"

#include "runtime/run_blocking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// The child's descriptors: standard input from /dev/null, the two outputs, and nothing
// else of the agent's (descriptors opened without close-on-exec, sockets among them, never
// reach it). posix_spawn starts the child without copying the agent's address space, which
// a fork of a threaded process with a large heap pays for at every command.
class SpawnActions {
public:
    SpawnActions() { valid_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (valid_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // The error number of the first step that could not be recorded, or 0.
    int prepare(int stdin_fd, int stdout_fd, int stderr_fd) {
        if (!valid_) return ENOMEM;
        if (int code = posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO)) return code;
        if (int code = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO)) return code;
        if (int code = posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)) return code;
        return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    }

    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool valid_ = false;
};

// The program as execvp would find it: a name with a slash as it is, any other along PATH.
// Found here rather than left to the spawn: under an emulator that turns the spawn's vfork
// into a fork (qemu-user), a failed exec only shows as the child's exit status 127.
Result<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0) return fail(os_error(errno));
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    int error = ENOENT;
    for (;;) {
        const auto end = dirs.find(':');
        std::string candidate(dirs.substr(0, end));
        candidate += candidate.empty() ? "" : "/";
        candidate += name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (end == std::string_view::npos) break;
        dirs.remove_prefix(end + 1);
    }
    return fail(os_error(error));
}

}  // namespace

Result<ProcessOutput> run_process_blocking(const std::vector<std::string>& argv, Output stdout_mode,
                                           Output stderr_mode) {
    if (argv.empty()) return fail("no program given");

    Pipe out, err;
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
    const Descriptor dev_null{open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (dev_null.fd < 0) return fail(os_error(errno));

    SpawnActions actions;
    if (int code = actions.prepare(dev_null.fd, stdout_mode == Output::Capture ? out.write_end : dev_null.fd,
                                   stderr_mode == Output::Capture ? err.write_end : dev_null.fd)) {
        return fail(os_error(code));
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // A program that cannot be started (missing, not executable) fails here, before
    // anything ran.
    auto program = find_program(argv.front());
    if (!program) return fail(std::move(program).error());
    pid_t pid = -1;
    if (int code = posix_spawn(&pid, program->c_str(), actions.get(), nullptr, args.data(), environ)) {
        return fail(os_error(code));
    }

    // Only the child writes now; our copies would keep the pipes open forever.
    for (Pipe* p : {&out, &err}) {
        if (p->write_end >= 0) {
            close(p->write_end);
            p->write_end = -1;
        }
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
