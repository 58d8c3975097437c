/*
 * Builds the error texts that the record codecs in json_record.hpp return when reading fails. The
 * texts that take a value quote it through describe(), so a string appears escaped and an array or
 * object appears only by its kind.
 */
#include "platform/json_record.hpp"

#include <fmt/format.h>

namespace tolvik::json::detail {

std::string invalid_type(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_integer(const Value& value, std::intmax_t min, std::uintmax_t max) {
    return fmt::format("invalid value: {}, expected an integer from {} to {}", describe(value), min, max);
}

// With expected at 1 the text ends "with 1 element", and with 3 it ends "with 3 elements".
std::string invalid_length(std::size_t length, std::string_view record, std::size_t expected) {
    return fmt::format("invalid length {}, expected {} with {} element{}", length, record, expected,
                       expected == 1 ? "" : "s");
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

}  // namespace tolvik::json::detail
