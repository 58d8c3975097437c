/*
 * Reads the kernel's operating-system type file and maps it to the name the login sends; an
 * unreadable file or any other type ends the process.
 */
#include "parts/api/operating_system.hpp"

#include "parts/errors.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tolvik::parts::api {

using errors::ErrorCode;

std::string_view get_operating_system_name(const std::filesystem::path& ostype_file) {
    std::ifstream in(ostype_file, std::ios::binary);
    std::string type((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) errors::fatal_error(errors::message(ErrorCode::UndetectableOperatingSystem));
    // The kernel ends the type with a line feed.
    if (!type.empty()) type.pop_back();

    if (type == "Linux") return "linux";
    if (type == "Windows") return "windows";
    // Any other type, for example "Darwin", is quoted in the fatal message.
    errors::fatal_error(fmt::format("{} You had {}.", errors::message(ErrorCode::IncompatibleOperatingSystem), type));
}

}  // namespace tolvik::parts::api
