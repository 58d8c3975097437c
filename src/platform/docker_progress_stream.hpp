#pragma once
// A stream of JSON items (an image pull's progress): one JSON value after another, with
// only whitespace between them, cut apart however the pieces fall. An item the engine
// sends with an "error" is still just an item: what it means is the caller's business.

#include "platform/docker_error.hpp"
#include "platform/docker_stream.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvik::platform {

class JsonItemDecoder {
public:
    void feed(std::string_view bytes) { pending_.append(bytes); }

    // The next whole item, nothing while it is incomplete, or an error for an item that is
    // not JSON. With `at_end` whatever is left must be a whole item.
    Result<std::optional<nlohmann::json>> next(bool at_end = false);

private:
    // The length of the first whole value in `pending_` (after `start`), or 0.
    std::size_t complete_item_end(std::size_t start, bool at_end) const;

    std::string pending_;
};

class ProgressStream {
public:
    explicit ProgressStream(DockerStream stream) : stream_(std::move(stream)) {}

    // The next item; empty once the engine has ended the stream.
    boost::asio::awaitable<Result<std::optional<nlohmann::json>, DockerError>> next();

private:
    DockerStream stream_;
    JsonItemDecoder decoder_;
    bool ended_ = false;
};

}  // namespace tolvik::platform
