#pragma once
// RFC 3339 date-times: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
//
// The agent's time values are nanoseconds since the epoch in a signed 64-bit count, which
// holds only 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z. A text may
// name any instant of the years 0000 to 9999, so parse_instant() reads the whole range and
// leaves it to the caller what an instant outside the nanosecond range means; parse() is
// for callers that simply want a time value and treat such an instant as an error.

#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::rfc3339 {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant in UTC as whole seconds since the epoch plus the nanoseconds after them
// (always 0 to 999'999'999, also before 1970), so that every year 0000 to 9999 fits.
struct Instant {
    std::chrono::sys_seconds seconds{};
    std::chrono::nanoseconds subsecond{};

    auto operator<=>(const Instant&) const = default;

    // Nothing when the instant lies outside what Time holds.
    std::optional<Time> time() const;
    // Digits below the microsecond are dropped (towards the past, also before 1970).
    std::int64_t microseconds_since_epoch() const;
    // Nothing when the instant lies outside the years 0000 to 9999.
    static std::optional<Instant> from_microseconds(std::int64_t microseconds);
};

// "T", "t" or a blank between date and time; "Z", "z" or a numeric offset, which is
// applied; any number of fraction digits, of which the first nine count. An instant that
// falls outside the years 0000 to 9999 in UTC fails.
Result<Instant> parse_instant(std::string_view text);

// The same, failing also when the instant does not fit Time.
Result<Time> parse(std::string_view text);

enum class Digits {
    Zero,
    Three,
    Six,
    Nine,
    // None when the fraction is zero, otherwise the fewest of 3, 6 or 9 that show it whole.
    AsNeeded,
};

// UTC with the offset written "+00:00"; the fraction is truncated to the digits asked for.
std::string format(Time time, Digits digits);

// UTC in whole seconds with the suffix "Z", such as "2024-05-01T12:00:00Z".
std::string format_seconds_z(Time time);

}  // namespace tolvik::rfc3339
