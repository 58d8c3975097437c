// The manifest a deployment command carries.
#include "parts/manifest.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tolvik::fuzz::read_records<tolvik::parts::manifest::DeploymentManifest>(data, size);
}
