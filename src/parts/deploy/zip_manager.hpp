#pragma once
// A program's bundle: a zip archive behind a URL, unpacked as the program's bundle
// directory "{programs dir}/{program id}", which its container mounts.
//
// The archive is unpacked into a staging directory beside the bundle directory and only
// swapped into place once every entry has been written, so a bundle that fails to arrive
// or to unpack leaves the running program's files as they were. The log lines name the
// final paths.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvik::parts::deploy {

class ZipManager {
public:
    // Every failure is logged here, at error level; the caller learns only whether it worked.
    boost::asio::awaitable<bool> download_and_extract_zip(std::string url, std::string program_id,
                                                          std::filesystem::path programs_dir) const;

    // Unpacks an archive held in memory as the program's bundle directory.
    bool extract_zip(std::string bytes, std::string_view program_id, const std::filesystem::path& programs_dir) const;

    // Removes whatever is at the path and makes an empty directory there (one level only).
    static Result<void, std::error_code> recreate_directory(const std::filesystem::path& path);

    // The text with "/" appended, unless it is empty or ends in "/" or "\".
    static std::string ensure_trailing_slash(std::string_view text);
};

std::string bundle_directory(const std::filesystem::path& programs_dir, std::string_view program_id);

// Whether an entry of that name may be unpacked: a relative name that never climbs above
// the directory it is unpacked into.
bool is_safe_entry_name(std::string_view name);

}  // namespace tolvik::parts::deploy
