#pragma once
// The operating system the login names: the agent works on Linux and Windows only.

#include <filesystem>
#include <string_view>

namespace tolvik::parts::api {

inline constexpr std::string_view OSTYPE_FILE = "/proc/sys/kernel/ostype";

// "linux" or "windows"; an unreadable or any other type ends the process.
std::string_view get_operating_system_name(const std::filesystem::path& ostype_file = std::filesystem::path(OSTYPE_FILE));

}  // namespace tolvik::parts::api
