#include "parts/deploy/deployment_service.hpp"

#include "parts/api/add_build_log.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "parts/config.hpp"
#include "parts/deploy/create_program_container.hpp"
#include "parts/program_id.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace tolvik::parts::deploy {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::deploy";

// The last entry for the program decides; a program the cloud does not list is not hard realtime.
bool is_hard_realtime(const std::vector<api::DeviceProgram>& programs, const std::string& program_id) {
    bool hard_realtime = false;
    for (const auto& program : programs) {
        if (program.id == program_id) hard_realtime = program.hard_realtime;
    }
    return hard_realtime;
}

// A line that cannot be sent changes nothing here: the deployment goes on.
net::awaitable<void> send_build_log(std::string build_id, std::string message, bool error, api::ApiSettings api) {
    (void)co_await api::add_build_log::add_log_to_build_deployment(std::move(build_id), std::move(message), error,
                                                                   std::move(api));
}

std::string deployment_line(const std::string& build_id) {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return rfc3339::format(now, rfc3339::Digits::AsNeeded) + " ########### Deployment ID " + build_id +
           " Deployed #############";
}

}  // namespace

DeploymentService::DeploymentService()
    : DeploymentService(platform::DockerClient::connect_with_local_defaults(), DeploymentSettings{}) {}

DeploymentService::DeploymentService(platform::DockerClient docker, DeploymentSettings settings)
    : docker(std::move(docker)), settings_(std::move(settings)) {}

// GCC 12 false positive: Asio's awaitable frame new (aligned_alloc, inlined) and its delete (std::free) do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<void> DeploymentService::deploy(
    const manifest::DeploymentManifest& manifest,
    runtime::Shared<channel_manager::manager::ChannelManager> channel_manager,
    runtime::Shared<bool> program_logs_current) const {
    const std::string& program_id = manifest.program.id;
    const std::string& build_id = manifest.build_id;
    auto build_log = [&](std::string message, bool error) {
        return send_build_log(build_id, std::move(message), error, settings_.api);
    };

    // The ID becomes a directory, a container name and a file name: one path component only.
    if (!is_valid_program_id(program_id)) {
        log::error(TARGET, "Refusing to deploy program with invalid ID '{}'", log::escaped(program_id));
        co_return;
    }

    auto api = api::AgentApi::load(settings_.api);
    if (!api) {
        log::error(TARGET, "Could not deploy: {}", log::escaped(api.error()));
        co_return;
    }
    auto programs = co_await api->get_device_programs();
    if (!programs) {
        log::error(TARGET, "Could not get device programs.");
        co_return;
    }
    auto config = config::AgentConfig::load(settings_.api.config_file);
    if (!config) {
        log::error(TARGET, "Could not deploy: {}", log::escaped(config.error()));
        co_return;
    }
    // The rewrite flushes the file and its directory, which takes seconds on a slow SD card.
    co_await runtime::run_blocking([&] { config->set_device_name(manifest.device_name); });
    bool hard_realtime = is_hard_realtime(*programs, program_id);
    log::info(TARGET, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

    log::info(TARGET, "Fetching new program channels.");
    {
        // On the manager's handles, not under its mutex: the grants request and a new
        // channel's opening last as long as the cloud makes them, and every program's sends
        // take that mutex for a moment.
        auto manager = co_await channel_manager::manager::copy_of(channel_manager);
        auto updated = co_await manager.update_managed_channels(program_logs_current);
        if (!updated) {
            log::error(TARGET, "Unable to update managed channels: {}", log::escaped(updated.error().display()));
            co_return;
        }
    }

    log::info(TARGET, "Starting to process deployment manifest");
    std::string registry_prefix = ZipManager::ensure_trailing_slash(manifest.registry.host);
    co_await build_log(fmt::format("Received deployment request. Agent version is {}.", constants::AGENT_VERSION),
                       false);
    co_await build_log("Pulling down image from Brenvik's servers. This may take some time depending on their size.",
                       false);

    DockerManager docker_manager(
        {.log_positions_dir = std::filesystem::path(constants::LOG_POSITIONS_DIR), .removal_pause = settings_.removal_pause});
    // Both run to their end, whatever the other does; only then is either result looked at.
    // The new bundle waits in its staging directory: a failed pull leaves the running
    // program's files alone, and the staging directory goes with `staged`.
    auto [staged, pulled] = co_await (
        zip_manager.download_and_extract_zip(manifest.program.bundle_url, program_id, settings_.programs_dir) &&
        docker_manager.pull_image(docker, manifest.program.image_name, registry_prefix, manifest.registry.username,
                                  manifest.registry.password));
    if (!staged) {
        co_await build_log("Deployment failed. Could not perform un-bundle step successfully.", true);
        co_return;
    }
    if (!pulled) {
        co_await build_log("Deployment failed. Could not perform image pull step successfully.", true);
        co_await release(staged);
        co_return;
    }
    // Named captures: clang 14 (the fuzz build's) cannot capture a structured binding.
    if (!co_await runtime::run_blocking([&bundle = staged] { return bundle->put_in_place(); })) {
        co_await build_log("Deployment failed. Could not perform un-bundle step successfully.", true);
        co_await release(staged);
        co_return;
    }

    co_await build_log("Stopping existing program, if required.", false);
    if (auto removed = co_await docker_manager.remove_container(docker, program_id, program_logs_current);
        !removed) {
        // The old container still mounts the previous bundle, which the swap moved into the
        // staging directory: it goes back in place, and the old program runs on as it was.
        log::error(TARGET, "The previous container of program {} was not removed: {}", log::escaped(program_id),
                   log::escaped(removed.error()));
        (void)co_await runtime::run_blocking([&bundle = staged] { return bundle->take_back(); });
        co_await build_log("Deployment failed. Could not remove the existing program container.", true);
        co_await release(staged);
        co_return;
    }
    // The previous bundle, swapped out into the staging directory, is removed only now that
    // no container of it runs any more.
    co_await release(staged);

    auto container_id =
        co_await create_program_container(docker, manifest, hard_realtime, registry_prefix, settings_.programs_dir);
    if (!container_id) {
        log::error(TARGET, "Failed to create container: {}", log::escaped(container_id.error().text()));
        // Without a failure line the cloud's build would stay open for ever.
        co_await build_log("Deployment failed. Could not create the program container.", true);
        co_return;
    }

    co_await build_log(fmt::format("Starting container {} on device.", *container_id), false);
    platform::DockerRequest start;
    start.method = platform::DockerMethod::Post;
    start.path = {"containers", program_id, "start"};
    if (auto started = co_await docker.send(std::move(start)); !started) {
        log::error(TARGET, "Failed to start container: {}", log::escaped(started.error().text()));
        co_await build_log("Deployment failed. Could not start the program container.", true);
        co_return;
    }
    log::info(TARGET, "Container started successfully.");

    cc::program_logs::spawn_deployment_log_line(co_await net::this_coro::executor, program_id,
                                                deployment_line(build_id), channel_manager);
    co_await runtime::sleep_for(settings_.line_head_start);
    {
        auto current = co_await program_logs_current->lock();
        *current = false;
    }

    co_await build_log("Done.", false);
    (void)co_await api::add_build_log::mark_build_deployment_as_completed(build_id, settings_.api);
}
#pragma GCC diagnostic pop

}  // namespace tolvik::parts::deploy
