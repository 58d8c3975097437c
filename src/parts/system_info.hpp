#pragma once
// What the login tells the cloud about the device: the kernel's identification line and
// its build configuration. Nothing is cached; every login asks afresh.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tolvik::parts::system_info {

inline constexpr std::string_view UNAME_PROGRAM = "uname";
inline constexpr std::string_view BOOT_DIR = "/boot";

struct UnameInfo {
    std::string identification;  // "uname -a", final line feed included
    std::string release;         // "uname -r", as printed
};

// Runs "uname -a" and then "uname -r"; the error is why a command could not start.
boost::asio::awaitable<Result<UnameInfo>> get_uname_info(std::string uname_program = std::string(UNAME_PROGRAM));

// The text of "{boot_dir}/config-{release}", the release trimmed of white space; the error
// "Kernel config not found" when there is no such file.
Result<std::string> get_kernel_config(std::string_view release,
                                      const std::filesystem::path& boot_dir = std::filesystem::path(BOOT_DIR));

}  // namespace tolvik::parts::system_info
