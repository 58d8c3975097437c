// The cloud's list of the programs meant to run on the device.
#include "parts/api/api.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvik::parts::api;
    return tolvik::fuzz::read_records<GetDeviceProgramsResponse, AuthorizeError>(data, size);
}
