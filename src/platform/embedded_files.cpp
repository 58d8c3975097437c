#include "platform/embedded_files.hpp"

#include <optional>

namespace tolvik::platform::embedded_files {

namespace {

// A path's components one at a time, with nothing taken from the allocator: a lookup
// compares the request's path with every stored one.
class Components {
public:
    explicit Components(std::string_view path) : rest_(path) {}

    std::optional<std::string_view> next() {
        // A path that begins at a separator keeps it as a component of its own, so a doubled
        // slash in front never reaches a stored file.
        if (first_ && rest_.starts_with('/')) {
            first_ = false;
            return rest_.substr(0, 1);
        }
        while (!rest_.empty()) {
            const std::size_t end = rest_.find('/');
            const std::string_view part = rest_.substr(0, end);
            rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
            if (!part.empty() && (part != "." || first_)) {
                first_ = false;
                return part;
            }
        }
        return std::nullopt;
    }

private:
    std::string_view rest_;
    bool first_ = true;
};

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    Components left(a), right(b);
    for (;;) {
        const auto part = left.next();
        if (part != right.next()) return false;
        if (!part) return true;
    }
}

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
