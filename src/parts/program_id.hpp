#pragma once
// A program ID names a directory, a file and a container, so it is only ever accepted as
// one path component.

#include <string_view>

namespace tolvik::parts {

// Not empty, no "/" or NUL, and not "." or "..".
bool is_valid_program_id(std::string_view program_id);

}  // namespace tolvik::parts
