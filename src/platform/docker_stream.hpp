#pragma once
// The body of a successful reply, read piece by piece as the engine sends it (an image
// pull's progress, a followed log). A read that is cancelled while it waits loses nothing:
// what has arrived stays buffered, and the next read carries on from there.

#include "platform/docker_error.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tolvik::platform {

namespace detail {
struct DockerConnection;
}

class DockerStream {
public:
    explicit DockerStream(std::unique_ptr<detail::DockerConnection> connection);
    DockerStream(DockerStream&&) noexcept;
    DockerStream& operator=(DockerStream&&) noexcept;
    ~DockerStream();

    int status() const;
    // The reply's header of that name, or empty.
    std::string header(std::string_view name) const;

    // The next piece of the body as it arrived; empty when the body has ended.
    boost::asio::awaitable<Result<std::optional<std::string>, DockerError>> next_piece();

    // The rest of the body at once.
    boost::asio::awaitable<Result<std::string, DockerError>> read_to_end();

private:
    std::unique_ptr<detail::DockerConnection> connection_;
};

}  // namespace tolvik::platform
