// RFC 3339 times: what parses formats again and reads back as the same instant.
#include "platform/rfc3339.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace rfc3339 = tolvik::rfc3339;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto instant = rfc3339::parse_instant(text);
    if (instant) {
        auto micros = instant->microseconds_since_epoch();
        auto again = rfc3339::Instant::from_microseconds(micros);
        if (!again || again->microseconds_since_epoch() != micros) std::abort();
    }
    auto time = rfc3339::parse(text);
    if (!time) return 0;
    if (!instant || instant->time() != *time) std::abort();
    auto nine = rfc3339::parse(rfc3339::format(*time, rfc3339::Digits::Nine));
    if (!nine || *nine != *time) std::abort();
    auto needed = rfc3339::parse(rfc3339::format(*time, rfc3339::Digits::AsNeeded));
    if (!needed || *needed != *time) std::abort();
    // Truncated towards the past, a time near the start of the range may leave it: only
    // the text must still read.
    for (auto digits : {rfc3339::Digits::Zero, rfc3339::Digits::Three, rfc3339::Digits::Six}) {
        if (!rfc3339::parse_instant(rfc3339::format(*time, digits))) std::abort();
    }
    if (!rfc3339::parse_instant(rfc3339::format_seconds_z(*time))) std::abort();
    return 0;
}
