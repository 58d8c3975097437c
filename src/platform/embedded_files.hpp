#pragma once
// File trees compiled into the program at build time (the generator is
// cmake/embed_files.cmake). A tree is read-only and lives as long as the process; lookups
// never touch the disk.

#include <cstddef>
#include <string_view>

namespace tolvik::platform::embedded_files {

struct File {
    std::string_view path;  // relative to the tree's root: "assets/app.js"
    std::string_view contents;
};

// Files and subdirectories each keep the order the tree was generated in.
struct Dir {
    std::string_view path;  // "" for the root
    const File* files;
    std::size_t file_count;
    const Dir* dirs;
    std::size_t dir_count;
};

// The device screen's UI, generated from web/ui/.
extern const Dir WEB_UI_DIR;

// Whether two relative paths name the same entry, compared component by component: runs
// of "/" are one separator, a trailing "/" is ignored, "." is dropped except in first
// place, a leading "/" is a component of its own and ".." is an ordinary name.
bool same_path(std::string_view a, std::string_view b);

// The first file, root files first and then each subdirectory depth first, whose path is
// the same as `path`. Directories never match.
const File* find_file(const Dir& dir, std::string_view path);

}  // namespace tolvik::platform::embedded_files
