// The rule a bundle's entry names must pass before anything is written for them.
#include "parts/deploy/zip_manager.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    if (!tolvik::parts::deploy::is_safe_entry_name(name)) return 0;
    // A name that passes stays below the directory it is unpacked into.
    if (name.find('\0') != std::string_view::npos) std::abort();
    auto path = std::filesystem::path(name).lexically_normal();
    if (path.is_absolute() || (!path.empty() && *path.begin() == "..")) std::abort();
    return 0;
}
