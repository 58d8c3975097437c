/*
 * Gives each TempDir a fresh, uniquely named directory under the system temp directory and removes
 * it, with everything in it, when the object goes. write and read_file move whole files in and out
 * as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvik::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern string becomes the path it
    // made.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace tolvik::test
