// The device-screen service alone, started the way the agent starts it (a detached task on
// a runtime with one worker per core), on the port given on the command line. The port-80
// benchmark runs it beside nginx; it serves until it is killed.

#include "platform/free_memory.hpp"
#include "platform/log.hpp"
#include "runtime/fair_mutex.hpp"
#include "runtime/spawn.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

namespace net = boost::asio;
using namespace tolvik;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: port80_server PORT CONFIG_FILE\n";
        return 2;
    }
    log::init(log::Level::Error, {});
    // The agent's allocator, as its start-up sets it.
    if (auto allocator = platform::set_up_allocator(); !allocator) std::cerr << allocator.error() << "\n";
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    auto connection_mode = runtime::make_shared_cell(web_server::ConnectionMode::Online);
    const web_server::WebServer server({net::ip::address_v4::any(), port}, connection_mode, argv[2]);

    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    net::io_context runtime(static_cast<int>(workers));
    auto work = net::make_work_guard(runtime);
    runtime::spawn(runtime.get_executor(), server.start());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
    runtime.run();
}
