#include "platform/free_memory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The sanitizers' allocator replaces glibc's, whose settings are what is tried here.
constexpr bool SANITIZED =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

long anonymous_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    }
    return -1;
}

// Taken, filled and freed, through a pointer the compiler must assume is read elsewhere.
void borrow(std::size_t size) {
    static thread_local char* volatile block;
    block = static_cast<char*>(std::malloc(size));
    std::memset(block, 'x', size);
    std::free(block);
}

// What a deployment borrows on whichever thread runs it: a download buffer and a read window.
void borrow_large_blocks() {
    borrow(1024 * 1024);
    borrow(256 * 1024);
}

}  // namespace

// In a child of its own: the allocator's settings are the whole process's.
TEST(FreeMemory, LargeBlocksFreedOnOtherThreadsGoBackToTheSystem) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tolvik::platform::set_up_allocator();
            // The first free of a mapped block is where glibc would raise its threshold.
            borrow_large_blocks();
            // A thread's stack and arena stay for the next thread: they are not what is judged.
            std::thread([] { borrow(64); }).join();
            const long before = anonymous_kb();
            for (int i = 0; i < 4; ++i) std::thread(borrow_large_blocks).join();
            tolvik::platform::give_back_free_memory();
            const long kept = anonymous_kb() - before;
            std::fprintf(stderr, "kept %ld kB\n", kept);
            std::_Exit(kept < 512 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
