#pragma once
// Raising and lowering a program's refresh_tailing flag, as the channel tasks do it.

#include <filesystem>
#include <string_view>

namespace tolvik::channel_manager::manager {

// Loads the program's positions (a fresh record when they do not read), sets the flag and
// saves them behind; a failed save is logged at debug level. Never suspends, never waits
// for the disk.
void set_refresh_tailing(const std::filesystem::path& dir, std::string_view program_id, bool value);

}  // namespace tolvik::channel_manager::manager
