#pragma once
// A program ID names a directory, a file and a container, so it is only ever accepted as
// one path component, and never as the name of something the agent keeps beside the
// bundle directories.

#include <string>
#include <string_view>

namespace tolvik::parts {

// Not empty, no "/" or NUL, not "." or "..", and neither the positions directory's name
// nor any program's staging name.
bool is_valid_program_id(std::string_view program_id);

// Where a program's next bundle is made ready, beside its bundle directory: ".{program id}.staging".
std::string staging_name(std::string_view program_id);

}  // namespace tolvik::parts
