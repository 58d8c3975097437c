/*
 * Each ErrorCode row maps to a fixed text and, unless it is one of four rows, to a code built from
 * the row's number. message joins the two as "{code} - {text}". fatal_error writes a message to
 * the log at error level, flushes it and ends the process at once with status 1.
 */
#include "parts/errors.hpp"

#include "platform/log.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tolvik::parts::errors {

std::string_view text(ErrorCode row) {
    switch (row) {
        case ErrorCode::IncorrectAgentCredentials: return "The provided agent ID and secret are not correct.";
        case ErrorCode::UnknownAuthenticationError: return "Unhandled/unknown authentication error.";
        case ErrorCode::IncompatibleArchitecture:
            return "The architecture is compatible to run the binary but not compatible to proceed with Brenvik.";
        case ErrorCode::IncompatibleOperatingSystem:
            return "The operating system is compatible to run the binary but not compatible to proceed with Brenvik.";
        case ErrorCode::UndetectableOperatingSystem: return "Could not detect the operating system.";
        case ErrorCode::MalformedOrMissingConfig: return "The configuration YAML file is malformed or missing.";
        case ErrorCode::MissingAgentId: return "The configuration YAML file is missing the agent ID key.";
        case ErrorCode::MissingAgentSecret: return "The configuration YAML file is missing the Agent secret key.";
        case ErrorCode::RelayNotificationFailed:
            return "Cannot notify the server that changes have been made locally related to the implementation of "
                   "relay configurations";
        case ErrorCode::LocalStateNotificationFailed: return "Cannot notify the server of the local system state.";
        case ErrorCode::WireguardDownFailed: return "Could not bring down the Wireguard interface.";
        case ErrorCode::WireguardUpFailed: return "Could not bring up the Wireguard interface.";
        case ErrorCode::WireguardInterfaceCheckFailed: return "Could not check if the interface in question existed.";
        case ErrorCode::WireguardConfigRequestFailed:
            return "Could not make successful API request to get latest Wireguard config.";
        case ErrorCode::InvalidJsonResponse: return "Could not decode response as valid JSON.";
    }
    // Every enumerator has its own case, so this is reached only for a value that names no row,
    // such as a cast 1 or 6, and it gives empty text.
    return "";
}

// The four rows listed first have no code. Any other row gets "ZQV-E100" and its number padded to
// two digits: MalformedOrMissingConfig (7) gives "ZQV-E10007", and WireguardConfigRequestFailed
// (15) gives "ZQV-E10015".
std::optional<std::string> code(ErrorCode row) {
    switch (row) {
        case ErrorCode::IncorrectAgentCredentials:
        case ErrorCode::IncompatibleArchitecture:
        case ErrorCode::RelayNotificationFailed:
        case ErrorCode::InvalidJsonResponse:
            return std::nullopt;
        default:
            return fmt::format("ZQV-E100{:02}", static_cast<int>(row));
    }
}

// A row without a code leaves the code part empty, so its message starts with " - ". For example,
// IncorrectAgentCredentials gives " - The provided agent ID and secret are not correct.".
std::string message(ErrorCode row) { return fmt::format("{} - {}", code(row).value_or(""), text(row)); }

void fatal_error(std::string_view message) {
    log::error("tolvik::parts::errors", "Error: {}", log::escaped(message));
    // std::_Exit runs no atexit handlers or static destructors, so anything the log still holds is
    // written here or lost.
    log::flush();
    std::_Exit(1);
}

}  // namespace tolvik::parts::errors
