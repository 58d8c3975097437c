#pragma once
// A client of the Docker Engine API over the engine's unix socket (HTTP/1.1, one
// connection per request). Building one does no I/O and cannot fail: a missing socket
// shows at the first request. Only the reply's head has a time limit; bodies and streams
// are read for as long as the engine sends them.

#include "platform/docker_error.hpp"
#include "platform/docker_request.hpp"
#include "platform/docker_stream.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::platform {

inline constexpr std::string_view DEFAULT_DOCKER_HOST = "unix:///var/run/docker.sock";
inline constexpr std::chrono::seconds DOCKER_REPLY_HEAD_TIMEOUT{120};

// The socket a "DOCKER_HOST" value names: only "unix://" values count (a bare "unix://"
// too); anything else, or no value, means the default socket.
std::string docker_socket_path(const char* docker_host);

// A whole reply, read to its end.
struct DockerReply {
    int status = 0;
    std::string content_type;
    std::string body;
};

class DockerClient {
public:
    // The socket named by "DOCKER_HOST", the standard time limit.
    static DockerClient connect_with_local_defaults();

    explicit DockerClient(std::string socket_path,
                          std::chrono::steady_clock::duration head_timeout = DOCKER_REPLY_HEAD_TIMEOUT);

    const std::string& socket_path() const { return socket_path_; }

    // A request whose reply is read whole. Statuses 200-299, 101 and 304 are success; any
    // other is a Status error with the engine's message.
    boost::asio::awaitable<Result<DockerReply, DockerError>> send(DockerRequest request) const;

    // The same, with the body read as JSON (an empty body is JSON null).
    boost::asio::awaitable<Result<nlohmann::json, DockerError>> send_json(DockerRequest request) const;

    // A request whose successful reply is streamed: the head has arrived, the body is left
    // to the caller.
    boost::asio::awaitable<Result<DockerStream, DockerError>> open_stream(DockerRequest request) const;

private:
    std::string socket_path_;
    std::chrono::steady_clock::duration head_timeout_;
};

// The engine's error text from an error reply's body: its "message" when the body is a
// JSON object with a string "message", otherwise the whole body.
std::string docker_error_message(std::string_view body);

}  // namespace tolvik::platform
