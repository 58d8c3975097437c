#pragma once
// The agent's numbered error texts and the way out for failures it cannot live with.

#include <optional>
#include <string>
#include <string_view>

namespace tolvik::parts::errors {

// The number of each row is part of its code ("ZQV-E100" and two digits).
enum class ErrorCode {
    IncorrectAgentCredentials = 0,
    UnknownAuthenticationError = 2,
    IncompatibleArchitecture = 3,
    IncompatibleOperatingSystem = 4,
    UndetectableOperatingSystem = 5,
    MalformedOrMissingConfig = 7,
    MissingAgentId = 8,
    MissingAgentSecret = 9,
    RelayNotificationFailed = 10,
    LocalStateNotificationFailed = 11,
    WireguardDownFailed = 12,
    WireguardUpFailed = 13,
    WireguardInterfaceCheckFailed = 14,
    WireguardConfigRequestFailed = 15,
    InvalidJsonResponse = 16,
};

// The display form: the row's text alone.
std::string_view text(ErrorCode row);

// "ZQV-E10007" and the like; rows that no operation reports have no code.
std::optional<std::string> code(ErrorCode row);

// "{code} - {text}", as every reported row is written.
std::string message(ErrorCode row);

// Logs "Error: {message}" and ends the process with status 1.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace tolvik::parts::errors
