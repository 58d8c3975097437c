#include "platform/free_memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik::platform {

namespace {

// glibc's own starting value. Blocks that large are rare here (transfer buffers, read
// windows), so a mapping for each costs little.
constexpr std::size_t LARGE_BLOCK = 128 * 1024;

constexpr const char* TUNABLES = "GLIBC_TUNABLES";
constexpr std::string_view NO_THREAD_CACHE = "glibc.malloc.tcache_count=0";

// The arguments this program was started with, as the kernel keeps them.
Result<std::vector<std::string>> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (text.empty()) return fail("Could not read /proc/self/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return arguments;
}

// Starts this program again with NO_THREAD_CACHE added to the tunables it was given;
// returns only when that failed, with the environment as it was.
Result<void> start_again_without_thread_cache(std::string_view given) {
    auto arguments = own_arguments();
    if (!arguments) return fail(std::move(arguments).error());
    std::vector<char*> argv;
    for (auto& argument : *arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string saved(given);
    const std::string tunables = (saved.empty() ? "" : saved + ":") + std::string(NO_THREAD_CACHE);
    ::setenv(TUNABLES, tunables.c_str(), 1);
    ::execv("/proc/self/exe", argv.data());
    const int error = errno;
    saved.empty() ? ::unsetenv(TUNABLES) : ::setenv(TUNABLES, saved.c_str(), 1);
    return fail(std::string("Could not start again without the allocator's per-thread cache: ") + std::strerror(error));
}

}  // namespace

// Setting the threshold, even to its default, turns off the dynamic raise of it and of the
// trim threshold (which stays at its default, 128 KiB). The arena cap counts the main arena;
// a thread that finds the cap reached shares an existing arena from then on.
Result<void> set_up_allocator() {
    const char* given = std::getenv(TUNABLES);
    const std::string_view tunables = given == nullptr ? "" : given;
    Result<void> restarted;
    if (tunables.find(NO_THREAD_CACHE) == std::string_view::npos) {
        restarted = start_again_without_thread_cache(tunables);
    } else if (tunables == NO_THREAD_CACHE) {
        ::unsetenv(TUNABLES);
    }
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK));
    mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
    return restarted;
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace tolvik::platform
