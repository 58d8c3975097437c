// The engine's container list, as the deployment and the device screen's "/apps" read it:
// the input is the body of a successful reply.
#include "parts/deploy/docker_manager.hpp"
#include "support/loopback.hpp"
#include "support/temp_files.hpp"
#include "web_server/apps_list.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace net = boost::asio;

namespace {

net::awaitable<void> read_list(std::string socket_path) {
    tolvik::platform::DockerClient client(socket_path);
    co_await tolvik::parts::deploy::DockerManager().list_containers(client);
    // "/apps" finds the engine through DOCKER_HOST, as the agent does.
    setenv("DOCKER_HOST", ("unix://" + socket_path).c_str(), 1);
    auto config = tolvik::fuzz::temp_dir() / "default.yml";
    tolvik::fuzz::write_file(config, "agent_id: fuzz\nagent_secret: fuzz\ndevice_name: Fuzzed\n");
    co_await tolvik::web_server::get_visible_apps_json(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                             body.size(), body);
    tolvik::fuzz::serve_engine_reply(reply, read_list);
    return 0;
}
