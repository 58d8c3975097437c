#include "platform/free_memory.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The arenas glibc has made so far, the main one included: one "heap" each in its report.
int arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    malloc_info(0, report);
    std::fclose(report);
    int count = 0;
    for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
        rest.remove_prefix(rest.find("<heap nr=") + 1);
        ++count;
    }
    std::free(text);
    return count;
}

}  // namespace

// In a child of its own: the allocator's settings are the whole process's.
TEST(FreeMemory, LargeBlocksFreedOnOtherThreadsGoBackToTheSystem) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!tolvik::platform::set_up_allocator()) std::_Exit(2);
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

// glibc gives each new thread an arena of its own, up to eight per core; with threads that
// all live at once (none can take over an arena that another left), the cap is all they get.
TEST(FreeMemory, ThreadsShareAFixedNumberOfArenasWhateverTheirCount) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!tolvik::platform::set_up_allocator()) std::_Exit(2);
            constexpr int THREADS = 4 * tolvik::platform::ALLOCATOR_ARENAS;
            std::barrier all_allocated(THREADS + 1);
            std::vector<std::thread> threads;
            for (int i = 0; i < THREADS; ++i) {
                threads.emplace_back([&] {
                    borrow(64);
                    all_allocated.arrive_and_wait();
                    all_allocated.arrive_and_wait();
                });
            }
            all_allocated.arrive_and_wait();
            const int made = arenas();
            all_allocated.arrive_and_wait();
            for (auto& thread : threads) thread.join();
            std::fprintf(stderr, "%d threads, %d arenas\n", THREADS, made);
            std::_Exit(made <= tolvik::platform::ALLOCATOR_ARENAS ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Each thread frees seven blocks of every small size and stays: blocks a thread kept for
// itself would count as in use to the arenas, and pin the pages they lie on.
TEST(FreeMemory, ThreadsKeepNoFreedBlocksForThemselves) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!tolvik::platform::set_up_allocator()) std::_Exit(2);
            constexpr int THREADS = 16;
            std::barrier all_freed(THREADS + 1);
            std::vector<std::thread> threads;
            // Started before the count, so that what a thread takes to start is not counted.
            std::barrier all_started(THREADS + 1);
            for (int i = 0; i < THREADS; ++i) {
                threads.emplace_back([&] {
                    all_started.arrive_and_wait();
                    std::vector<void*> blocks;
                    for (std::size_t size = 16; size <= 1024; size += 16) {
                        for (int copy = 0; copy < 7; ++copy) blocks.push_back(std::malloc(size));
                    }
                    for (void* block : blocks) std::free(block);
                    std::vector<void*>().swap(blocks);
                    all_freed.arrive_and_wait();
                    all_freed.arrive_and_wait();
                });
            }
            const auto in_use = [] { return static_cast<long>(mallinfo2().uordblks) / 1024; };
            all_started.arrive_and_wait();
            const long before = in_use();
            all_freed.arrive_and_wait();
            const long kept = in_use() - before;
            all_freed.arrive_and_wait();
            for (auto& thread : threads) thread.join();
            std::fprintf(stderr, "%d threads kept %ld kB\n", THREADS, kept);
            std::_Exit(kept < 64 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
