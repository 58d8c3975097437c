// The agent's command line and start-up: the runtime, the logger, the two shared cells
// and the order in which the long-running tasks start.

#include "parts/cc/command_control.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/docker_client.hpp"
#include "platform/free_memory.hpp"
#include "platform/log.hpp"
#include "runtime/fair_mutex.hpp"
#include "runtime/spawn.hpp"
#include "runtime/workers.hpp"
#include "web_server/web_server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <thread>
#include <vector>

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace tolvik;
using parts::cc::cc_global::ConnectionMode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik";

// The library targets that never log: the HTTP client, the Docker Engine client, an MQTT
// client and a Windows management client.
const std::vector<std::string> MUTED_LIBRARY_TARGETS = {
    "tolvik::platform::http_client", "tolvik::platform::docker_client", "mqtt", "wmi"};

void get_version() { std::cout << parts::constants::AGENT_VERSION << "\n" << std::flush; }

// Everything the entry task does before the main thread goes to sleep for good.
net::awaitable<void> start_agent(runtime::Shared<ConnectionMode> connection_mode,
                                 runtime::Shared<bool> program_logs_current) {
    if (auto raised = platform::raise_descriptor_limit(); !raised) log::warn(LOG_TARGET, "{}", raised.error());
    // Building the client does no I/O; it serves only the pre-warm.
    auto docker = platform::DockerClient::connect_with_local_defaults();
    parts::cc::CommandControl command_control;
    parts::deploy::DockerManager docker_manager;
    co_await (docker_manager.prewarm_local_docker_cache(docker) &&
              command_control.initialize(connection_mode, program_logs_current));
    log::info(LOG_TARGET, "Agent version {}", parts::constants::AGENT_VERSION);

    // The screen's service starts only once the command side is up.
    const web_server::WebServer server(net::ip::tcp::endpoint(net::ip::address_v4::any(), web_server::WEB_SERVER_PORT),
                                       connection_mode, parts::config::AgentConfig::default_file());
    auto serving = server.start();
    runtime::spawn(co_await net::this_coro::executor, std::move(serving));
}

void async_main(runtime::Workers& runtime, const Result<void>& allocator) {
    auto connection_mode = runtime::make_shared_cell(ConnectionMode::Autonomous);
    auto program_logs_current = runtime::make_shared_cell(true);
    log::init(parts::constants::LOG_FILTER_LEVEL(), MUTED_LIBRARY_TARGETS);
    if (!allocator) log::warn(LOG_TARGET, "{}", allocator.error());

    auto entry = start_agent(connection_mode, program_logs_current);
    net::co_spawn(runtime.next(), std::move(entry), net::use_future).get();

    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void start_main_runtime() {
    // Before any thread exists, so that no thread takes an arena past the cap or keeps a cache
    // of its own, and nothing a deployment borrows stays behind in either.
    const auto allocator = platform::set_up_allocator();
    runtime::Workers runtime(runtime::Workers::per_core());
    async_main(runtime, allocator);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Remote management agent for the Brenvik service", "Brenvik Agent");
    // A first argument that names no command starts the agent, like no argument at all.
    app.allow_extras();
    app.require_subcommand(0, 1);
    auto* start = app.add_subcommand("start", "Starts the agent")->allow_extras();
    start->alias("s");
    auto* version = app.add_subcommand("version", "Returns the current version")->allow_extras();
    version->alias("v");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (version->parsed()) {
        get_version();
        return 0;
    }
    start_main_runtime();
    return 0;
}
