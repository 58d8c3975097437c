// The standalone fake-cloud program: scripted replies, one stdout line per request and frame.

#include "runtime/run_process.hpp"
#include "support/fake_cloud/ws_test_client.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <thread>

// Declared for posix_spawn, which passes the test's own environment on to the child program.
extern char** environ;

namespace tolvik::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Bounds each poll loop in wait_for_match, not only the wait for startup.
constexpr auto STARTUP_TIME = 10s;

// The program, its stdout and stderr going to files; killed with SIGTERM unless waited for.
class Program {
public:
    // Redirects descriptors 1 and 2 into the given files, truncating them so the output holds only
    // this run. The char pointers in args point into the by-value argv, which stays alive until
    // posix_spawn returns. posix_spawn does not search PATH, so argv[0] must be a path to the
    // binary.
    Program(std::vector<std::string> argv, const std::filesystem::path& out, const std::filesystem::path& err) {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        // posix_spawn reports failure through its return value, not errno. The file actions are
        // destroyed before the check so they are released on both paths.
        int error = posix_spawn(&pid_, args[0], &files, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    // stop() sets pid_ to -1, so a program that was already stopped is not signalled or waited for
    // a second time.
    ~Program() {
        if (pid_ > 0) stop();
    }

    // Returns the raw wait status, which the caller decodes with WIFEXITED and WEXITSTATUS.
    // waitpid blocks until the child has exited and reaps it.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// Waits until the file holds a match of the pattern.
std::optional<std::smatch> wait_for_match(const std::filesystem::path& file, const std::regex& pattern,
                                          std::string& text) {
    // Rereads the whole file every 10ms, so a line that is still being written is matched once it
    // is complete. The smatch holds iterators into the caller's text, which must outlive the
    // returned match. The caller owns that text and can print it when the wait fails.
    for (auto deadline = std::chrono::steady_clock::now() + STARTUP_TIME; std::chrono::steady_clock::now() < deadline;) {
        text = read_file(file);
        std::smatch match;
        if (std::regex_search(text, match, pattern)) return match;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Each stdout line must be one complete JSON document: json::parse throws on a partial or
// malformed line, which fails the test. getline yields no empty entry after the final newline.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(FakeCloudProgram, AnswersFromItsScriptAndPrintsEachRequestAndFrameAsALine) {
    TempDir dir;
    // Keys are "METHOD PATH". A reply with no status answers 200, as the second curl below
    // expects. delayMs only slows the answer.
    auto script = dir.write("script.json", R"({
        "POST /agent/authenticate": {"status": 401, "body": "{\"message\":\"bad secret\"}"},
        "GET /agent/authenticated/programs": {"body": "{\"programs\":[]}", "delayMs": 10}
    })");
    // Port 0 lets the program pick free ports. It reports the ones it chose on stderr.
    Program program({FAKE_CLOUD_BINARY, "--port", "0", "--script", script.string()}, dir / "out.txt", dir / "err.txt");

    std::string err;
    // The captures are the TLS port, the plain port and the CA file path, in that order.
    auto started = wait_for_match(dir / "err.txt",
                                  std::regex(R"(https and wss on port (\d+), http and ws on port (\d+), CA certificate (\S+)\n)"),
                                  err);
    ASSERT_TRUE(started) << err;
    auto base = "https://localhost:" + (*started)[1].str();
    auto ca_file = std::filesystem::path((*started)[3].str());

    // "-w |%{http_code}" appends the status after the body, so body and status are checked as one
    // string. A curl that fails to run yields its error text, which matches no expectation.
    auto curl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"curl", "-sS", "--cacert", ca_file.string(), "-w", "|%{http_code}"});
        auto result = runtime::run_process_blocking(args);
        return result ? result->stdout_text + result->stderr_text : result.error();
    };
    // The query and the two-line body are recorded separately from the path. The body stays on one
    // stdout line as an escaped JSON string, as lines[0] shows.
    EXPECT_EQ(curl({"--data-binary", "line one\nline two", base + "/agent/authenticate?x=1"}),
              R"({"message":"bad secret"}|401)");
    EXPECT_EQ(curl({base + "/agent/authenticated/programs"}), R"({"programs":[]}|200)");
    // An unscripted path gets an empty 404, and it is still recorded, as lines[2].
    EXPECT_EQ(curl({base + "/elsewhere"}), "|404");

    {
        // The client lives in this scope, so its link is closed before the program is stopped. The
        // wait on out.txt ensures the frame line is written before SIGTERM.
        WsTestClient channel("ws://127.0.0.1:" + (*started)[2].str() + "/channels/c1");
        channel.send_text("hello");
        std::string out;
        ASSERT_TRUE(wait_for_match(dir / "out.txt", std::regex("\"data\":\"hello\""), out)) << out;
    }

    // SIGTERM has to end the program normally with exit code 0, not kill it by the signal.
    int status = program.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The CA file sits in a directory of its own, which the program removes when it shuts down.
    EXPECT_FALSE(std::filesystem::exists(ca_file.parent_path()));
    auto lines = json_lines(read_file(dir / "out.txt"));
    // Three requests plus one frame. The order is the order in which they arrived.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], json::parse(R"({"method":"POST","path":"/agent/authenticate","query":"x=1",
                                        "body":"line one\nline two"})"));
    EXPECT_EQ(lines[1]["path"], "/agent/authenticated/programs");
    EXPECT_EQ(lines[2]["path"], "/elsewhere");
    EXPECT_EQ(lines[3], json::parse(R"({"target":"/channels/c1","frame":"text","data":"hello"})"));
}

TEST(FakeCloudProgram, RefusesAScriptThatIsNotMethodAndPath) {
    TempDir dir;
    auto script = dir.write("script.json", R"({"/agent/authenticate": {"status": 200}})");
    auto result = runtime::run_process_blocking({FAKE_CLOUD_BINARY, "--script", script.string()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 2);
    EXPECT_THAT(result->stderr_text, ::testing::HasSubstr("is not \"METHOD PATH\""));
}

}  // namespace
}  // namespace tolvik::test
