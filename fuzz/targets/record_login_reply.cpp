// The cloud's answer to a login, granted or refused.
#include "parts/api/api.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvik::parts::api;
    return tolvik::fuzz::read_records<AuthorizeResponse, AuthorizeError>(data, size);
}
