// The cloud's list of log channels the device may open.
#include "channel_manager/api_response.hpp"
#include "support/record_target.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvik::channel_manager::api_response::ChannelGrant;
    return tolvik::fuzz::read_records<std::vector<ChannelGrant>>(data, size);
}
