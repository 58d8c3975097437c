// The engine client's reading of a whole reply (head and body as the engine sends them),
// read whole as JSON, as a multiplexed log and as pull progress; the first byte picks the
// reader, the rest is the reply.
#include "platform/docker_client.hpp"
#include "platform/docker_log_stream.hpp"
#include "platform/docker_progress_stream.hpp"
#include "support/loopback.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace net = boost::asio;
namespace platform = tolvik::platform;

namespace {

constexpr auto HEAD_TIMEOUT = std::chrono::seconds(2);

platform::DockerRequest any_request() {
    platform::DockerRequest request;
    request.path = {"containers", "fuzzed", "json"};
    return request;
}

net::awaitable<void> read_json(std::string socket_path) {
    platform::DockerClient client(std::move(socket_path), HEAD_TIMEOUT);
    co_await client.send_json(any_request());
}

net::awaitable<void> read_log(std::string socket_path) {
    platform::DockerClient client(std::move(socket_path), HEAD_TIMEOUT);
    auto stream = co_await client.open_stream(any_request());
    if (!stream) co_return;
    auto framing = platform::log_framing_of_content_type(stream->header("Content-Type"));
    platform::LogFrameStream frames(std::move(*stream), framing);
    for (;;) {
        auto frame = co_await frames.next();
        if (!frame || !*frame) co_return;
    }
}

net::awaitable<void> read_progress(std::string socket_path) {
    platform::DockerClient client(std::move(socket_path), HEAD_TIMEOUT);
    auto stream = co_await client.open_stream(any_request());
    if (!stream) co_return;
    platform::ProgressStream progress(std::move(*stream));
    for (;;) {
        auto item = co_await progress.next();
        if (!item || !*item) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: tolvik::fuzz::serve_engine_reply(reply, read_json); break;
        case 1: tolvik::fuzz::serve_engine_reply(reply, read_log); break;
        default: tolvik::fuzz::serve_engine_reply(reply, read_progress); break;
    }
    return 0;
}
