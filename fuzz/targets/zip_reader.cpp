// The zip reader over a whole archive: every entry is opened and read to its end, and
// every name goes through the rule a bundle's entry names must pass.
#include "parts/deploy/zip_manager.hpp"
#include "platform/zip_reader.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace {

// Decompressed content beyond this per entry is not read: the reader streams, so the
// limit only keeps a zip bomb from costing the fuzzer its time.
constexpr std::size_t MAX_READ = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = tolvik::platform::ZipArchive::open(std::string(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    std::array<char, 4096> buffer{};
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->entry(i);
        if (!entry) continue;
        tolvik::parts::deploy::is_safe_entry_name(entry->name());
        for (std::size_t total = 0; total < MAX_READ;) {
            auto n = entry->read(buffer);
            if (!n || *n == 0) break;
            total += *n;
        }
    }
    return 0;
}
