/*
 * A program ID is accepted only as one path component that is neither the log positions name nor
 * shaped like a staging name. A staging name is the ID wrapped in "." and ".staging".
 */
#include "parts/program_id.hpp"

#include "parts/constants.hpp"

namespace tolvik::parts {

namespace {

constexpr std::string_view STAGING_PREFIX = ".";
constexpr std::string_view STAGING_SUFFIX = ".staging";

bool is_staging_name(std::string_view name) {
    return name.starts_with(STAGING_PREFIX) && name.ends_with(STAGING_SUFFIX);
}

}  // namespace

bool is_valid_program_id(std::string_view program_id) {
    if (program_id.empty() || program_id == "." || program_id == "..") return false;
    if (program_id == constants::LOG_POSITIONS_NAME || is_staging_name(program_id)) return false;
    // The view has length two, so NUL is searched for as well as "/". A plain "/\0" literal would
    // end at the NUL.
    return program_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string staging_name(std::string_view program_id) {
    return std::string(STAGING_PREFIX) + std::string(program_id) + std::string(STAGING_SUFFIX);
}

}  // namespace tolvik::parts
