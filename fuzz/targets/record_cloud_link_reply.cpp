// The cloud's answer with the WireGuard link's settings.
#include "parts/cc/wireguard.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvik::parts::cc::wireguard::CloudLinkGetWireguardConfigResponse;
    return tolvik::fuzz::read_records<CloudLinkGetWireguardConfigResponse>(data, size);
}
