#include "runtime/run_process.hpp"

#include "runtime/run_blocking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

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

}  // namespace

Result<ProcessOutput> run_process_blocking(const std::vector<std::string>& argv, Output stdout_mode,
                                           Output stderr_mode) {
    if (argv.empty()) return fail("no program given");

    Pipe out, err;
    int out_pipe[2], err_pipe[2];
    if (stdout_mode == Output::Capture) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
        out.read_end = out_pipe[0];
        out.write_end = out_pipe[1];
    }
    if (stderr_mode == Output::Capture) {
        if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
        err.read_end = err_pipe[0];
        err.write_end = err_pipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (stdout_mode == Output::Capture) {
        posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (stderr_mode == Output::Capture) {
        posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail(os_error(spawned));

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
