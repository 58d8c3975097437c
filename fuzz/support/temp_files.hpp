#pragma once
// A directory of the fuzz process's own, removed when the process ends.
#include <filesystem>
#include <string_view>

namespace tolvik::fuzz {

const std::filesystem::path& temp_dir();

// Writes the bytes to the file, replacing it.
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tolvik::fuzz
