// The configuration loader on a file of the input's bytes. A file it refuses ends the
// process, as it does in the agent, so each input is loaded in a child process: a clean
// exit (either status) passes, a signal or a load that never ends is a finding.
#include "parts/config.hpp"
#include "support/temp_files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

// A load of a small file takes milliseconds; one still running after this never ends.
constexpr auto LOAD_LIMIT = std::chrono::seconds(5);

void load(const std::filesystem::path& file) {
    tolvik::parts::config::AgentConfig config(file);
    for (const char* key : {"agent_id", "agent_secret", "device_name"}) config.get_text(key);
    std::_Exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = tolvik::fuzz::temp_dir() / "default.yml";
    tolvik::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) load(file);
    auto deadline = std::chrono::steady_clock::now() + LOAD_LIMIT;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status)) std::abort();
    return 0;
}
