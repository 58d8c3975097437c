#pragma once
// Giving the allocator's free memory back to the system.

namespace tolvik::platform {

// glibc keeps the pages freed by a burst of work resident in the arenas of the threads that
// did it (only the top of each heap goes back by itself); this hands every free page back.
// It walks all arenas under their locks: call it after a burst, not after each allocation.
void give_back_free_memory();

}  // namespace tolvik::platform
