/*
 * Tests for run_process_blocking and run_blocking. run_process_blocking starts a program from an
 * argument vector and waits for it; it returns either an error text or the captured stdout, stderr
 * and exit status. run_blocking moves a blocking call off the coroutine's thread and resumes the
 * caller back on its own thread. The cases cover capture and exit codes, arguments that bypass any
 * shell, discarded streams, and output large enough to fill both pipes. They also cover start
 * errors given with the OS message and errno, descriptors kept out of the child, and death by a
 * signal.
 */
#include "runtime/run_blocking.hpp"
#include "runtime/run_process.hpp"
#include "support/run_async.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace net = boost::asio;
using tolvik::runtime::Output;
using tolvik::runtime::run_process_blocking;

TEST(RunProcess, CapturesOutputsAndExitStatus) {
    // ok() holds despite exit code 3: it reports only that the program could be started, and the
    // nonzero status shows up in success().
    auto result = run_process_blocking({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stdout_text, "out\n");
    EXPECT_EQ(result->stderr_text, "err\n");
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->success());
}

TEST(RunProcess, ArgumentsReachTheProgramUntouchedByAnyShell) {
    // printf reuses the %s| format for each remaining argument, so each argument appears verbatim
    // followed by a bar. A shell would have split at ';', run $(id) and expanded *.
    auto result = run_process_blocking({"printf", "%s|", "a; echo b", "$(id)", "*"});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stdout_text, "a; echo b|$(id)|*|");
    EXPECT_TRUE(result->success());
}

TEST(RunProcess, DiscardedOutputsAreNotKept) {
    auto result = run_process_blocking({"sh", "-c", "echo out; echo err >&2"}, Output::Discard, Output::Discard);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_EQ(result->stderr_text, "");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // seq 1 100000 prints 588895 bytes to each stream, far more than a pipe buffer holds. Draining
    // one stream before the other would leave the child blocked writing to the unread one.
    auto result = run_process_blocking({"sh", "-c", "seq 1 100000; seq 1 100000 >&2"});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->stdout_text.size(), result->stderr_text.size());
    EXPECT_GT(result->stdout_text.size(), 500000u);
}

TEST(RunProcess, MissingProgramIsAStartError) {
    auto result = run_process_blocking({"brenvik-no-such-program"});
    ASSERT_FALSE(result.ok());
    // The message is the strerror text followed by the errno in parentheses; ENOENT is 2.
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, AFileThatIsNotExecutableIsAStartError) {
    const std::string file = ::testing::TempDir() + "brenvik-not-executable";
    { std::ofstream(file) << "#!/bin/sh\necho ran\n"; }
    ::chmod(file.c_str(), 0644);
    // Mode 0644 leaves the script without execute permission, so starting it fails with EACCES
    // (13) instead of running it.
    auto result = run_process_blocking({file});
    ::unlink(file.c_str());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
}

TEST(RunProcess, TheChildInheritsNoDescriptorOfTheAgent) {
    // Opened the way Asio opens its sockets: without close-on-exec.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    // The child lists its own open descriptors. Had it inherited the socket held above, an entry
    // reading socket: would appear. The expected /dev/null entry shows the listing worked.
    auto result = run_process_blocking({"ls", "-l", "/proc/self/fd"});
    close(held);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(result->stdout_text.find("/dev/null"), std::string::npos) << result->stdout_text;
    EXPECT_EQ(result->stdout_text.find("socket:"), std::string::npos) << result->stdout_text;
}

TEST(RunProcess, KilledBySignalHasNoExitCode) {
    // The shell kills itself with SIGKILL, so there is no exit status to report and exit_code
    // stays empty.
    auto result = run_process_blocking({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->exit_code.has_value());
    EXPECT_FALSE(result->success());
}

TEST(RunBlocking, RunsOffTheRuntimeThreadAndComesBack) {
    auto threads = tolvik::test::run_async([]() -> net::awaitable<std::pair<bool, bool>> {
        auto caller = std::this_thread::get_id();
        // The thread id is taken on the worker and then compared with the thread the coroutine
        // resumes on.
        auto worker = co_await tolvik::runtime::run_blocking([] { return std::this_thread::get_id(); });
        co_return std::pair{worker != caller, std::this_thread::get_id() == caller};
    }());
    EXPECT_TRUE(threads.first);
    EXPECT_TRUE(threads.second);
}

TEST(RunBlocking, ExceptionsReachTheCaller) {
    auto task = []() -> net::awaitable<void> {
        // The int return type gives run_blocking a result type. The exception thrown inside is
        // rethrown into the awaiting coroutine and out of run_async.
        co_await tolvik::runtime::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    };
    EXPECT_THROW(tolvik::test::run_async(task()), std::runtime_error);
}
