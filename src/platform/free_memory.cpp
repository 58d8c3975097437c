#include "platform/free_memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace tolvik::platform {

namespace {

// glibc's own starting value. Blocks that large are rare here (transfer buffers, read
// windows), so a mapping for each costs little.
constexpr std::size_t LARGE_BLOCK = 128 * 1024;

}  // namespace

// Setting the threshold, even to its default, turns off the dynamic raise of it and of the
// trim threshold (which stays at its default, 128 KiB). The arena cap counts the main arena;
// a thread that finds the cap reached shares an existing arena from then on.
void set_up_allocator() {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK));
    mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace tolvik::platform
