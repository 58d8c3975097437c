#pragma once
// A file replaced whole so that it survives a power cut: the new content goes to a
// temporary file in the same directory, is flushed to the disk, is renamed over the old
// file, and the directory is flushed so that the rename itself is on the disk. A reader
// sees the old content or the new, never a part; after a power cut the file holds one of
// the two, never nothing. Once the rename is done the file is replaced: a directory flush
// that fails after it is logged as a warning, not returned.

#include "platform/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvik::platform {

// Writes `content` to `path` with exactly `mode` (the umask does not apply). The error
// names the step and the path that failed; a temporary file never outlives a failure.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

namespace detail {

// The last step, the flush of the directory the file was renamed in; tests make it fail.
using FlushDirectory = Result<void> (*)(const std::string& directory);

Result<void> replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode,
                          FlushDirectory flush_directory);

}  // namespace detail

}  // namespace tolvik::platform
