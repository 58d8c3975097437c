// The reader of "ip --json route list" output.
#include "parts/api/get_local_state.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    [[maybe_unused]] auto routes =
        tolvik::parts::api::get_local_state::read_routes(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
