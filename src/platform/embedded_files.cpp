#include "platform/embedded_files.hpp"

#include <vector>

namespace tolvik::platform::embedded_files {

namespace {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // A path that begins at a separator keeps it as a component of its own, so a doubled
    // slash in front never reaches a stored file.
    if (path.starts_with('/')) parts.push_back(path.substr(0, 1));
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(begin, end - begin);
        if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
        begin = end + 1;
    }
    return parts;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

const File* find_file(const Dir& dir, std::string_view path) {
    for (std::size_t i = 0; i < dir.file_count; ++i) {
        if (same_path(dir.files[i].path, path)) return &dir.files[i];
    }
    for (std::size_t i = 0; i < dir.dir_count; ++i) {
        if (const File* found = find_file(dir.dirs[i], path)) return found;
    }
    return nullptr;
}

}  // namespace tolvik::platform::embedded_files
