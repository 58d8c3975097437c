/*
 * Maps the LOG_FILTER_LEVEL environment value to a log threshold (info when absent or unknown) and
 * keeps the first reading.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <cstring>

namespace tolvik::parts::constants {

log::Level parse_log_filter_level(const char* value) {
    if (value == nullptr) return log::Level::Info;
    // Whole value, byte for byte: "DEBUG" or " debug" are not level names.
    if (std::strcmp(value, "error") == 0) return log::Level::Error;
    if (std::strcmp(value, "warn") == 0) return log::Level::Warn;
    if (std::strcmp(value, "info") == 0) return log::Level::Info;
    if (std::strcmp(value, "debug") == 0) return log::Level::Debug;
    if (std::strcmp(value, "trace") == 0) return log::Level::Trace;
    return log::Level::Info;
}

log::Level LOG_FILTER_LEVEL() {
    // A function-local static, so getenv runs only at the first call, and that initialization is
    // thread-safe.
    static const log::Level level = parse_log_filter_level(std::getenv("LOG_FILTER_LEVEL"));
    return level;
}

}  // namespace tolvik::parts::constants
