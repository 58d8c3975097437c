#pragma once
// The allocator's settings, and giving its free memory back to the system.

#include "platform/result.hpp"

namespace tolvik::platform {

// The number of glibc arenas, the main one included, that every thread of the process
// shares once set_up_allocator() has run. Fixed, not grown with the cores: see there.
inline constexpr int ALLOCATOR_ARENAS = 4;

// The allocator settings every program of ours starts with, so that what a piece of work
// borrows goes back whatever the number of cores or of threads that ran it:
//
// - No per-thread cache. By default each thread keeps up to seven freed blocks of each small
//   size for itself; to the arenas they are still in use, so malloc_trim cannot hand back
//   the pages they lie on, nor merge the free space around them. One worker per core means
//   a cache per core, and over a month the workers each run every kind of work and fill
//   theirs: on 16 cores the agent's memory grew by about 40 kB a minute under a soak's
//   faults with the caches, and stayed flat without them. glibc takes this setting only
//   from the environment, when a program is loaded, so the first call starts the program
//   again (the same process, arguments and descriptors) with it in GLIBC_TUNABLES, and the
//   call in the program started again returns. The programs it runs later get the
//   environment it was given. Every allocation and free is then a trip to an arena under
//   its lock, so what runs for each request had better not allocate much (bench/README.md
//   has what it cost port 80).
// - Every block of 128 KiB or more is a mapping of its own, unmapped as soon as it is freed,
//   and every arena's trim threshold stays at 128 KiB. By default glibc raises both past the
//   largest mapped block freed so far: once the first 1 MiB transfer buffer has gone, the
//   later ones (and the 256 KiB read windows) come from the arena of whichever thread takes
//   them, and what they leave behind stays resident there.
// - At most ALLOCATOR_ARENAS arenas. By default glibc gives each new thread an arena of its
//   own, up to eight per core, and there is one worker thread per core besides the blocking
//   pool; each arena keeps a free top of up to the trim threshold that malloc_trim does not
//   shrink, and its own scraps between the blocks still in use. So the memory a deployment
//   left behind grew with the cores: 25 threads and 24 arenas on 16 cores. Fewer arenas mean
//   more threads waiting on each one's lock: on 16 cores two cost port 80 about an eighth of
//   its h2c requests a second and three 7 %, while four stayed within 2 % of no cap
//   (bench/README.md).
//
// Call it first, before any thread exists (an arena a thread has already taken stays) and
// before anything that must not happen twice. An error says why the program could not be
// started again; the other settings are made all the same. An allocator that replaces
// glibc's (a sanitizer's) ignores all of them.
Result<void> set_up_allocator();

// glibc keeps the pages freed by a burst of work resident in the arenas of the threads that
// did it (only the top of each heap goes back by itself); this hands every free page back.
// It walks all arenas under their locks: call it after a burst, not after each allocation.
void give_back_free_memory();

}  // namespace tolvik::platform
