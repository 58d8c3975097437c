#pragma once
// What can go wrong when talking to the Docker engine. The display form is for log lines
// that show a failure to a reader; the debug form names the kind and its fields, for lines
// that must show exactly which failure it was.

#include <string>

namespace tolvik::platform {

struct DockerError {
    enum class Kind {
        Connect,  // the socket is missing, refused or not a socket
        Timeout,  // the reply's head did not begin in time
        Io,       // the connection broke, or the reply is not HTTP the client can read
        Status,   // the engine answered with a status outside the success statuses
        Json,     // a reply or a stream item that is not the JSON expected
    };

    Kind kind = Kind::Io;
    std::string message;
    int status_code = 0;  // Status only

    static DockerError connect(std::string message) { return {Kind::Connect, std::move(message)}; }
    static DockerError timeout() { return {Kind::Timeout, {}}; }
    static DockerError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static DockerError status(int status_code, std::string message) {
        return {Kind::Status, std::move(message), status_code};
    }
    static DockerError json(std::string message) { return {Kind::Json, std::move(message)}; }

    std::string text() const;
    std::string debug() const;
};

}  // namespace tolvik::platform
