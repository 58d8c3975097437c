/*
 * Plays one request against the device screen. Each input gets a fresh WebServer in autonomous
 * mode and a new ConnectionTable, and serve_connection acts as the server side of
 * play_tcp_connection. The config file and DOCKER_HOST are set up only once per process.
 */
#include "support/web_connection.hpp"

#include "runtime/fair_mutex.hpp"
#include "support/loopback.hpp"
#include "support/temp_files.hpp"
#include "web_server/connection.hpp"
#include "web_server/web_server.hpp"

#include <cstdlib>
#include <memory>

namespace tolvik::fuzz {

namespace net = boost::asio;

void play_web_connection(std::string_view request) {
    // "/apps" then fails at once, without a peer to wait for.
    static const std::string no_engine = "unix://" + (temp_dir() / "no-engine.sock").string();
    // The final 1 replaces any inherited value, so the server never reaches a real engine.
    setenv("DOCKER_HOST", no_engine.c_str(), 1);
    // The lambda runs only on the first call; later inputs reuse the same file.
    static const auto config = [] {
        auto file = temp_dir() / "default.yml";
        write_file(file, "agent_id: fuzz\nagent_secret: fuzz\ndevice_name: Fuzzed\n");
        return file;
    }();
    auto server = std::make_shared<const web_server::WebServer>(
        net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0),
        runtime::make_shared_cell(web_server::ConnectionMode::Autonomous), config);
    auto table = std::make_shared<web_server::ConnectionTable>(1);
    play_tcp_connection(request, [&](net::ip::tcp::socket socket) {
        // The slot is taken from the table before serving and moved into serve_connection.
        auto slot = table->admit(socket.get_executor());
        return web_server::serve_connection(std::move(socket), server, std::move(slot));
    });
}

}  // namespace tolvik::fuzz
