/*
 * temp_dir creates one unique directory under the system temp path on first call and keeps it in a
 * function-local static, whose destructor removes it at normal exit; write_file fills files there.
 */
#include "support/temp_files.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tolvik::fuzz {

namespace {

struct OwnedDir {
    std::filesystem::path path;
    OwnedDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-fuzz-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the real name; without the
        // directory no target can run.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~OwnedDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& temp_dir() {
    static OwnedDir dir;
    return dir.path;
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

}  // namespace tolvik::fuzz
