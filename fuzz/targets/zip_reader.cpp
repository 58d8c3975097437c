// The zip reader over a whole archive: every entry is opened and read to its end, and
// every name goes through the rule a bundle's entry names must pass. The same bytes are
// read once from memory and once from a file, and both roads must see the same archive.
#include "parts/deploy/zip_manager.hpp"
#include "platform/zip_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Decompressed content beyond this per entry is not read: the reader streams, so the
// limit only keeps a zip bomb from costing the fuzzer its time.
constexpr std::size_t MAX_READ = 1 << 20;

struct Seen {
    std::optional<std::string> name;  // none when the entry could not be opened
    std::string content;
    bool failed = false;

    bool operator==(const Seen&) const = default;
};

std::optional<std::vector<Seen>> read_all(const tolvik::Result<tolvik::platform::ZipArchive>& archive) {
    if (!archive) return std::nullopt;
    std::vector<Seen> seen;
    std::array<char, 4096> buffer{};
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto& one = seen.emplace_back();
        auto entry = archive->entry(i);
        if (!entry) continue;
        one.name = entry->name();
        tolvik::parts::deploy::is_safe_entry_name(entry->name());
        while (one.content.size() < MAX_READ) {
            auto n = entry->read(buffer);
            if (!n) {
                one.failed = true;
                break;
            }
            if (*n == 0) break;
            one.content.append(buffer.data(), *n);
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto from_memory = read_all(tolvik::platform::ZipArchive::open(bytes));

    const int fd = memfd_create("zip", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    auto from_file = read_all(tolvik::platform::ZipArchive::open_file("/proc/self/fd/" + std::to_string(fd)));
    ::close(fd);

    if (from_memory != from_file) std::abort();
    return 0;
}
