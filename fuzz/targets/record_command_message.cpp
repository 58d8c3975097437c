// The data of the start and stop commands.
#include "parts/cc/program_control.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvik::parts::cc::program_control;
    return tolvik::fuzz::read_records<StartProgramMessage, StopProgramMessage>(data, size);
}
