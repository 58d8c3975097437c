// Test-only, preloaded into the agent (LD_PRELOAD): every fsync and fdatasync takes
// BRENVIK_TEST_FLUSH_DELAY_MS milliseconds longer, as an SD card's flush does under write
// load. Nothing else changes.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

using Flush = int (*)(int);

void wait_as_the_card_does() {
    static const long delay_ms = [] {
        const char* text = std::getenv("BRENVIK_TEST_FLUSH_DELAY_MS");
        return text ? std::strtol(text, nullptr, 10) : 0L;
    }();
    timespec left{delay_ms / 1000, (delay_ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int flush_late(const char* name, int fd) {
    wait_as_the_card_does();
    auto real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, name));
    return real ? real(fd) : (errno = ENOSYS, -1);
}

}  // namespace

extern "C" int fsync(int fd) { return flush_late("fsync", fd); }
extern "C" int fdatasync(int fd) { return flush_late("fdatasync", fd); }
