// The production binary's command line, run as a user would run it.
#include "runtime/run_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using tolvik::runtime::run_process_blocking;

namespace {

// Runs the agent in `dir` (no configuration there unless the test wrote one).
tolvik::runtime::ProcessOutput run_agent(const tolvik::test::TempDir& dir, std::vector<std::string> args) {
    // Runs the binary through env -C so its working directory is the temp dir, and under timeout
    // so an agent that hangs is killed after ten seconds instead of stalling the suite.
    std::vector<std::string> argv = {"env", "-C", dir.path().string(), "timeout", "10", BRENVIK_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process_blocking(argv);
    // Only a failure to launch fails here; the exit code and output are left for each test to
    // check.
    EXPECT_TRUE(result.ok());
    return *result;
}

}  // namespace

TEST(CommandLine, VersionPrintsOnlyTheVersion) {
    tolvik::test::TempDir dir;
    // The full command and its one-letter alias must print the same single line.
    for (const char* command : {"version", "v"}) {
        auto out = run_agent(dir, {command});
        EXPECT_EQ(out.stdout_text, "1.0.16\n") << command;
        EXPECT_EQ(out.stderr_text, "") << command;
        EXPECT_EQ(out.exit_code, 0) << command;
    }
}

TEST(CommandLine, StartWithoutConfigurationEndsWithOneErrorLine) {
    tolvik::test::TempDir dir;
    // No arguments, start, its alias and an unknown command all end the same way in a directory
    // with no configuration: exit code 1 and nothing on stdout.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"start"}, {"s"}, {"no-such-command"}}) {
        auto out = run_agent(dir, args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.stdout_text, "");
        // Standard error must hold exactly one line: a UTC timestamp, the agent tag, and the
        // configuration error.
        EXPECT_THAT(out.stderr_text,
                    ::testing::MatchesRegex("[0-9T:-]+Z \\[Brenvik Agent\\] ERROR: Error: ZQV-E10007 - The "
                                            "configuration YAML file is malformed or missing\\.\n"));
    }
}
