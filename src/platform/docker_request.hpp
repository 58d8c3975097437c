#pragma once
// One request to the Docker Engine API, as its caller describes it: the path below the
// version segment as separate segments, the query as ordered pairs, extra headers and an
// optional JSON body. Every segment and query value is percent-encoded on its own, so a
// name that holds "?", "#", "&" or "%" stays one segment or one value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvik::platform {

// There is no version negotiation: every path begins with this version's segment.
inline constexpr std::string_view DOCKER_API_VERSION = "1.43";

enum class DockerMethod { Get, Post, Delete };

// Every member has an initializer of its own, so that a caller names only what it sets: GCC
// warns about a member left out of a braced initializer only when it has none.
struct DockerRequest {
    DockerMethod method = DockerMethod::Get;
    std::vector<std::string> path{};  // {"containers", "json"} for "/containers/json"
    std::vector<std::pair<std::string, std::string>> query{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> json_body{};

    // Sets the body from any JSON value that can dump itself (json or ordered_json).
    template <class Json>
    DockerRequest& with_json_body(const Json& body) {
        json_body = body.dump();
        return *this;
    }
};

// "/v1.43/containers/json?all=true&size=false&filters=%7B%7D": the query form-encoded
// ("+" for a blank), in the order given.
std::string docker_request_target(const DockerRequest& request);

std::string_view method_name(DockerMethod method);

}  // namespace tolvik::platform
