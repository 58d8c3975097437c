/*
 * Starts one tail for each program that the cloud lists for this device and that also has a
 * container here, then waits on the stop watch. It reads the container list first, then the API
 * settings, then the device's programs. A failure at any of these steps ends the task before any
 * tail starts.
 */
#include "parts/cc/program_logs/pipeline.hpp"

#include "parts/deploy/docker_manager.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/this_coro.hpp>

namespace tolvik::parts::cc::program_logs {

namespace net = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::program_logs";

// Whether the device has a container for each program; the list's failure is logged by
// the container operations.
net::awaitable<std::optional<deploy::ProgramStatuses>> list_containers() {
    auto docker = platform::DockerClient::connect_with_local_defaults();
    auto containers = co_await deploy::DockerManager().list_containers(docker);
    if (!containers) co_return std::nullopt;
    co_return std::move(*containers);
}

}  // namespace

net::awaitable<void> start_program_logs(runtime::Watch<bool>::Receiver stop, ChannelManagerHandle channel_manager,
                                        PipelineSettings settings) {
    log::info(LOG_TARGET, "Starting fetching and sending program logs for any active program channels.");

    auto containers = co_await list_containers();
    if (!containers) co_return;

    auto api = api::AgentApi::load(settings.api);
    if (!api) {
        log::error(LOG_TARGET, "Could not start program logging: {}", log::escaped(api.error()));
        co_return;
    }
    auto programs = co_await api->get_device_programs();
    if (!programs) {
        log::error(LOG_TARGET, "Could not get remote state, so didn't start program logging.");
        co_return;
    }

    auto executor = co_await net::this_coro::executor;
    for (const auto& program : *programs) {
        // Programs the cloud lists without a container here get no tail, and containers the cloud
        // does not list get none either.
        if (!containers->contains(program.id)) continue;
        // Spawned detached: this task keeps no handle on the tails and does not wait for them to
        // end.
        runtime::spawn(executor, program_tail_task(program.id, channel_manager, stop, settings.tail));
    }
    // Both lists are dropped before the wait, which can last the process's whole life.
    containers.reset();
    programs.reset();

    for (;;) {
        // Only a true value ends the wait; a change to false waits again.
        co_await stop.changed();
        if (stop.get()) break;
    }
    log::debug(LOG_TARGET, "Shutdown signal received for program logs, exiting.");
    log::info(LOG_TARGET, "Stopped fetching and sending program logs.");
}

net::awaitable<void> program_logs_task(runtime::Watch<bool>::Receiver stop, ChannelManagerHandle channel_manager,
                                       PipelineSettings settings) {
    co_await start_program_logs(std::move(stop), std::move(channel_manager), std::move(settings));
}

}  // namespace tolvik::parts::cc::program_logs
