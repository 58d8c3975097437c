#pragma once
// Giving the allocator's free memory back to the system.

namespace tolvik::platform {

// The allocator settings every program of ours starts with. Gives every block of 128 KiB or
// more a mapping of its own, unmapped as soon as it is freed, and keeps every arena's trim
// threshold at 128 KiB. By default glibc raises both past the largest mapped block freed so
// far: once the first 1 MiB transfer buffer has gone, the later ones (and the 256 KiB read
// windows) come from the arena of whichever thread takes them, and what they leave behind
// stays resident there, one arena per thread. Call it once, at start-up. An allocator that
// replaces glibc's (a sanitizer's) ignores it.
void set_up_allocator();

// glibc keeps the pages freed by a burst of work resident in the arenas of the threads that
// did it (only the top of each heap goes back by itself); this hands every free page back.
// It walks all arenas under their locks: call it after a burst, not after each allocation.
void give_back_free_memory();

}  // namespace tolvik::platform
