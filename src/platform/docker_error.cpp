/*
 * Renders a DockerError in two forms: text() as a sentence for a reader, and debug() as the kind's
 * name with its fields, the message quoted and escaped so its exact contents show.
 */
#include "platform/docker_error.hpp"

#include <fmt/format.h>

namespace tolvik::platform {

namespace {

// Wraps the text in double quotes and backslash-escapes quotes, backslashes, newlines, carriage
// returns and tabs; other bytes pass unchanged, so a message with a line break in it still prints
// on one line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string DockerError::text() const {
    switch (kind) {
        case Kind::Connect: return fmt::format("cannot connect to the Docker engine: {}", message);
        case Kind::Timeout: return "the Docker engine did not answer in time";
        case Kind::Io: return fmt::format("error talking to the Docker engine: {}", message);
        case Kind::Status: return fmt::format("Docker responded with status code {}: {}", status_code, message);
        case Kind::Json: return fmt::format("error reading the Docker engine's JSON: {}", message);
    }
    // Reached only for a kind value outside the five named ones; the bare message is returned
    // then.
    return message;
}

std::string DockerError::debug() const {
    switch (kind) {
        case Kind::Connect: return fmt::format("Connect {{ message: {} }}", quoted(message));
        case Kind::Timeout: return "Timeout";
        case Kind::Io: return fmt::format("Io {{ message: {} }}", quoted(message));
        case Kind::Status:
            return fmt::format("Status {{ status_code: {}, message: {} }}", status_code, quoted(message));
        case Kind::Json: return fmt::format("Json {{ message: {} }}", quoted(message));
    }
    return message;
}

}  // namespace tolvik::platform
