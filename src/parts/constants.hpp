#pragma once
// The agent's fixed values: its version, its cloud endpoints, its periods and the paths
// the production wiring hands to the components.

#include "platform/log.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolvik::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.16";

inline constexpr std::string_view API_BASE_URL = BRENVIK_API_BASE_URL;
inline constexpr std::string_view BROKER_BASE_URL = BRENVIK_BROKER_BASE_URL;

// The period of the online check, in seconds.
inline constexpr std::uint16_t c2c_reconnect_time = 4;

inline constexpr std::string_view CONFIG_FILE = "config/default.yml";

// One bundle directory "{program id}" per program; it must exist before the agent starts.
inline constexpr std::string_view PROGRAMS_DIR = "/opt/brenvik/programs";

// One "{program id}.json" file per program holds where its log stream resumes; the
// directory sits among the bundle directories, so its name is no program's ID.
inline constexpr std::string_view LOG_POSITIONS_NAME = "log_positions";
inline constexpr std::string_view LOG_POSITIONS_DIR = "/opt/brenvik/programs/log_positions";
static_assert(LOG_POSITIONS_DIR.ends_with(LOG_POSITIONS_NAME));

// The cloud link's tunnel interface and its wg-quick file; the file's name is fixed on its
// own, not derived from the interface's.
inline constexpr std::string_view WIREGUARD_INTERFACE = "brenvik0";
inline constexpr std::string_view WIREGUARD_CONFIG_PATH = "/etc/wireguard/brenvik0.conf";

// The log threshold, read from "LOG_FILTER_LEVEL" at first use and kept from then on.
log::Level LOG_FILTER_LEVEL();

// The threshold a value of "LOG_FILTER_LEVEL" names; anything unknown, or no value, is info.
log::Level parse_log_filter_level(const char* value);

}  // namespace tolvik::parts::constants
