#pragma once
// The production binary, started as a service would start it, with its standard error read
// line by line so tests can wait for and assert on its log.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tolvik::test {

class AgentProcess {
public:
    struct Options {
        std::filesystem::path working_dir;           // holds config/default.yml
        std::vector<std::string> args = {"start"};
        std::map<std::string, std::string> env;      // added to (or replacing in) the test's environment
    };

    explicit AgentProcess(Options options);
    ~AgentProcess();  // kills the agent if it still runs
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The message parts ("INFO: ...") of the log lines so far; the time stamp is checked
    // against the line format and dropped.
    std::vector<std::string> records() const;
    std::vector<std::string> raw_lines() const;

    // Waits for a record that `match` accepts; the record, or nothing when the time is up.
    std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) const;
    bool wait_for_record(const std::string& record, std::chrono::milliseconds timeout) const;
    std::size_t count(const std::string& record) const;

    // Waits for the process to end; its exit status, or nothing when the time is up.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void kill();
    pid_t pid() const { return pid_; }

private:
    void read_stderr(int fd);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool stderr_closed_ = false;
};

}  // namespace tolvik::test
