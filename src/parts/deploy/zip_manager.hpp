#pragma once
// A program's bundle: a zip archive behind a URL, unpacked as the program's bundle
// directory "{programs dir}/{program id}", which its container mounts.
//
// The archive is downloaded into a staging directory beside the bundle directory and
// unpacked there; the deployment swaps the result into place only once the program's image
// is in too, so a bundle or an image that fails to arrive leaves the running program's
// files as they were. The log lines name the final paths.
//
// Every file job here (making, filling, swapping and removing the staging directory) can
// take seconds on an SD card, so none runs on an event loop: StagedBundle's members block,
// and a coroutine calls them through runtime::run_blocking and drops one with `release`.

#include "platform/result.hpp"
#include "platform/zip_reader.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvik::parts::deploy {

// A program's next bundle, made ready in its staging directory ".{program id}.staging":
// the downloaded archive and the bundle unpacked from it. Everything left in the staging
// directory (the next bundle, or the previous one once swapped out) goes with this object.
class StagedBundle {
public:
    // Empties (or makes) the staging directory, with an empty bundle directory in it.
    static Result<StagedBundle, std::error_code> prepare(const std::filesystem::path& programs_dir,
                                                         std::string_view program_id);

    StagedBundle(StagedBundle&& other) noexcept;
    StagedBundle& operator=(StagedBundle&& other) noexcept;
    ~StagedBundle();

    // The bundle directory this bundle is meant for.
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path archive_file() const { return staging_ / "bundle.zip"; }
    std::filesystem::path unpacked() const { return staging_ / "bundle"; }

    // Swaps the unpacked bundle into the bundle directory; the previous bundle stays in the
    // staging directory until this object goes. A failure is logged here.
    bool put_in_place() const;

    // Undoes put_in_place: the previous bundle (or no bundle, if there was none) is back in
    // the bundle directory and this bundle in the staging directory again. When that fails
    // (logged here) the staging directory is left on disk, since it may still hold the files
    // of the program that runs.
    bool take_back();

private:
    StagedBundle(std::filesystem::path staging, std::filesystem::path directory);

    // Where the previous bundle goes when the file system cannot swap directories.
    std::filesystem::path aside() const { return staging_ / "previous"; }

    std::filesystem::path staging_;  // empty once moved from
    std::filesystem::path directory_;
};

class ZipManager {
public:
    // Every failure is logged here, at error level; on success the caller decides when the
    // bundle goes in place.
    boost::asio::awaitable<std::optional<StagedBundle>> download_and_extract_zip(
        std::string url, std::string program_id, std::filesystem::path programs_dir) const;

    // Unpacks every entry with an acceptable name into the staged bundle; false at the first
    // entry that fails (logged).
    bool extract_zip(platform::ZipArchive& archive, std::string_view program_id, const StagedBundle& staged) const;

    // Removes whatever is at the path and makes an empty directory there (one level only).
    static Result<void, std::error_code> recreate_directory(const std::filesystem::path& path);

    // The text with "/" appended, unless it is empty or ends in "/" or "\".
    static std::string ensure_trailing_slash(std::string_view text);

private:
    // Downloads the archive into the staged bundle and unpacks it there; false at the first
    // failure (logged).
    boost::asio::awaitable<bool> download_and_unpack(const std::string& url, const std::string& program_id,
                                                     const StagedBundle& staged) const;
};

// Drops the staged bundle, if any: its staging directory is removed on the blocking pool.
boost::asio::awaitable<void> release(std::optional<StagedBundle>& staged);

std::string bundle_directory(const std::filesystem::path& programs_dir, std::string_view program_id);

// Whether an entry of that name may be unpacked: a relative name that never climbs above
// the directory it is unpacked into.
bool is_safe_entry_name(std::string_view name);

// Swaps two directories in one step, like renameat2 with RENAME_EXCHANGE: 0, or -1 and errno.
using ExchangeDirectories = int (*)(const char* from, const char* to);
int exchange_directories(const char* from, const char* to);

// Puts `next` at `directory`. What was there ends up at `next` when the two can be swapped in
// one step, and at `aside` after two renames where the file system cannot swap (EINVAL).
Result<void, std::error_code> replace_directory(const std::filesystem::path& next,
                                                const std::filesystem::path& directory,
                                                const std::filesystem::path& aside,
                                                ExchangeDirectories exchange = exchange_directories);

}  // namespace tolvik::parts::deploy
