#include "platform/docker_error.hpp"

#include "platform/debug_quoted.hpp"

#include <fmt/format.h>

namespace tolvik::platform {

std::string DockerError::text() const {
    switch (kind) {
        case Kind::Connect: return fmt::format("cannot connect to the Docker engine: {}", message);
        case Kind::Timeout: return "the Docker engine did not answer in time";
        case Kind::Io: return fmt::format("error talking to the Docker engine: {}", message);
        case Kind::Status: return fmt::format("Docker responded with status code {}: {}", status_code, message);
        case Kind::Json: return fmt::format("error reading the Docker engine's JSON: {}", message);
    }
    return message;
}

std::string DockerError::debug() const {
    switch (kind) {
        case Kind::Connect: return fmt::format("Connect {{ message: {} }}", debug_quoted(message));
        case Kind::Timeout: return "Timeout";
        case Kind::Io: return fmt::format("Io {{ message: {} }}", debug_quoted(message));
        case Kind::Status:
            return fmt::format("Status {{ status_code: {}, message: {} }}", status_code, debug_quoted(message));
        case Kind::Json: return fmt::format("Json {{ message: {} }}", debug_quoted(message));
    }
    return message;
}

}  // namespace tolvik::platform
