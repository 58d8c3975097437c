#include "parts/program_id.hpp"

namespace tolvik::parts {

bool is_valid_program_id(std::string_view program_id) {
    if (program_id.empty() || program_id == "." || program_id == "..") return false;
    return program_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tolvik::parts
