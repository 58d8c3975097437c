/*
 * Starts the agent binary as a child process with standard input and output on /dev/null and
 * standard error on a pipe. A background thread reads that pipe, splits it into lines under
 * `mutex_`, and wakes `changed_` on each batch and again at end of file. `records` strips the time
 * stamp from each line, and `wait_for` rescans those records each time the condition variable
 * wakes it. `wait_for_exit` polls `waitpid`, `kill` sends SIGKILL and reaps the child, and the
 * destructor kills the child before joining the reader, which only finishes once the pipe reaches
 * end of file.
 */
#include "support/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace tolvik::test {

namespace {

// Group 1 keeps the level and message, for example "INFO: started" from a line that begins with a
// UTC time stamp and the bracketed agent tag.
const std::regex LINE_FORMAT(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z \[Brenvik Agent\] ((ERROR|WARN|INFO|DEBUG|TRACE): .*)$)");

// Drops every inherited variable whose name is overridden and appends the overrides. For example,
// {"HOME": "/tmp"} removes the inherited HOME=... and adds HOME=/tmp. An entry without '=' is
// compared by its whole text.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) result.push_back(text);
    }
    for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

AgentProcess::AgentProcess(Options options) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the read end out of the child. The write end reaches the child only as
    // descriptor 2 through dup2, whose copy does not carry the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

    std::vector<std::string> args = {BRENVIK_AGENT_BINARY};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // The pointers point into `args` and `env`, which stay alive until `posix_spawn` has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto env = environment_with(options.env);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end, or the reader would never see end of file
    // after the child exits.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(spawned));
    }
    // The thread owns the read end from here on and closes it when it is done.
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
}

AgentProcess::~AgentProcess() {
    kill();
    // `kill` has reaped the child by this point, so the pipe's write end is gone and the reader
    // can reach end of file and return.
    if (reader_.joinable()) reader_.join();
}

void AgentProcess::read_stderr(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Zero means end of file, and any other error
        // also ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // Each complete line is moved out of `pending`. Text after the last newline stays there
        // until more data arrives.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so that a waiter cannot check it and then miss the
    // notification.
    stderr_closed_ = true;
    changed_.notify_all();
}

std::vector<std::string> AgentProcess::raw_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> AgentProcess::records() const {
    std::vector<std::string> result;
    for (const auto& line : raw_lines()) {
        std::smatch match;
        // A line off the format is kept whole, so that an assertion on it fails visibly.
        result.push_back(std::regex_match(line, match, LINE_FORMAT) ? match[1].str() : "UNFORMATTED: " + line);
    }
    return result;
}

std::optional<std::string> AgentProcess::wait_for(const std::function<bool(const std::string&)>& match,
                                                  std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Counts the records already passed to `match`, so each record is tested once across all
    // wake-ups.
    std::size_t checked = 0;
    for (;;) {
        lock.unlock();
        // `records` takes `mutex_` itself through `raw_lines`, so the lock must be free here;
        // std::mutex is not recursive.
        auto all = records();
        lock.lock();
        for (; checked < all.size(); ++checked) {
            if (match(all[checked])) return all[checked];
        }
        // Once the pipe is closed and every line has been checked, no record can arrive, so the
        // wait ends early.
        if (stderr_closed_ && checked >= lines_.size()) return std::nullopt;
        // Lines that came while the lock was free count too: the agent may stay quiet after them.
        if (!changed_.wait_until(lock, deadline, [&] { return lines_.size() > checked || stderr_closed_; })) {
            return std::nullopt;
        }
    }
}

bool AgentProcess::wait_for_record(const std::string& record, std::chrono::milliseconds timeout) const {
    return wait_for([&](const std::string& seen) { return seen == record; }, timeout).has_value();
}

std::size_t AgentProcess::count(const std::string& record) const {
    auto all = records();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), record));
}

std::optional<int> AgentProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child killed by a signal reports 128 plus the signal number, as shells do. SIGKILL
            // gives 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Checks every 20 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AgentProcess::kill() {
    // Returns early when the child has already been reaped or no child exists.
    if (exit_status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
}

}  // namespace tolvik::test
