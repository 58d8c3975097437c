/*
 * Gives each program's position file one key however its directory is spelled: the path made
 * absolute when possible, then lexically normalised, so "logs/" and "./logs" match.
 */
#include "parts/cc/program_logs/per_position_file.hpp"

namespace tolvik::parts::cc::program_logs {

namespace fs = std::filesystem;

std::string position_file_key(const fs::path& dir, std::string_view program_id) {
    std::error_code ignored;
    fs::path file = dir / (std::string(program_id) + ".json");
    fs::path absolute = fs::absolute(file, ignored);
    return (absolute.empty() ? file : absolute).lexically_normal().string();
}

}  // namespace tolvik::parts::cc::program_logs
