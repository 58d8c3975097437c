/*
 * Starts the shared test engine once per process by running the start script under a lock file,
 * and turns its KEY=VALUE output into a RealEngineInfo. RealEngine::get caches the first attempt
 * in a function-local static, whether it succeeded or failed, so later tests never retry.
 * RealEngineTest::SetUp reads that cached result and then lets the test run, fails it or skips it.
 */
#include "support/real_engine.hpp"

#include "runtime/run_process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

namespace tolvik::test {

namespace {

constexpr const char* DEFAULT_ENGINE_DIR = "/tmp/brenvik-test-engine";

std::string engine_dir() {
    const char* dir = std::getenv("BRENVIK_TEST_ENGINE_DIR");
    // An empty variable counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : DEFAULT_ENGINE_DIR;
}

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // Blocks until no other process holds the lock; closing the descriptor releases it.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

Result<RealEngineInfo> parse_start_output(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        // Lines without '=' are ignored, and a repeated key keeps its last value. The value keeps
        // any later '=' signs, so "A=b=c" maps A to "b=c".
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    RealEngineInfo info;
    const std::pair<const char*, std::string*> wanted[] = {
        {"BRENVIK_TEST_ENGINE_SOCKET", &info.engine_socket},
        {"BRENVIK_TEST_ENGINE_API_SOCKET", &info.api_socket},
        {"BRENVIK_TEST_REGISTRY", &info.registry},
        {"BRENVIK_TEST_REGISTRY_USER", &info.registry_user},
        {"BRENVIK_TEST_REGISTRY_PASSWORD", &info.registry_password},
        {"BRENVIK_TEST_IMAGE", &info.image},
    };
    for (const auto& [name, field] : wanted) {
        auto it = values.find(name);
        // Each of the six keys must be present and non-empty; otherwise the whole result is a
        // failure that names the first missing key.
        if (it == values.end() || it->second.empty()) return fail("engine/start printed no " + std::string(name));
        *field = it->second;
    }
    return info;
}

Result<RealEngineInfo> start_engine() {
    auto dir = engine_dir();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // The lock is held until the script ends, so concurrent test processes run it one after
    // another.
    FileLock lock(dir + ".lock");
    const std::string script = BRENVIK_SOURCE_DIR "/tools/engine/start";
    auto started = runtime::run_process_blocking({script, dir});
    if (!started) return fail("could not run " + script + ": " + started.error());
    if (!started->success()) {
        return fail(script + " " + dir + " failed:\n" + started->stderr_text);
    }
    return parse_start_output(started->stdout_text);
}

}  // namespace

const Result<RealEngineInfo>& RealEngine::get() {
    // Initialised on the first call and guarded by the language's static-init rules. A failure is
    // cached like a success, so it is never retried.
    static const Result<RealEngineInfo> engine = start_engine();
    return engine;
}

void RealEngineTest::SetUp() {
    const auto& engine = RealEngine::get();
    if (engine) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "The real Docker engine is needed and did not start: " << engine.error();
    }
    std::cerr << "\n*** SKIPPING: the real Docker engine did not start: " << engine.error() << "\n\n";
    GTEST_SKIP() << "the real Docker engine did not start: " << engine.error();
}

}  // namespace tolvik::test
