/*
 * Builds and sends the Docker Engine request that creates one program's container. The bind string
 * joins the programs directory, the program ID and a fixed container mount. The create body
 * carries the manifest's labels, the image and the host settings. The container is named after the
 * program ID, and the new container's ID is returned.
 */
#include "parts/deploy/create_program_container.hpp"

#include "parts/deploy/zip_manager.hpp"
#include "platform/log.hpp"

namespace tolvik::parts::deploy {

namespace {

constexpr std::string_view TARGET = "tolvik::parts::deploy";

// Appended after the host path, so the bind reads host:container:mode and mounts the bundle
// read-write at /usr/src/app.
constexpr std::string_view APP_MOUNT = ":/usr/src/app:rw";

// A hard-realtime program runs its script under SCHED_RR at the highest priority.
const std::vector<std::string> HARD_REALTIME_COMMAND = {"chrt", "-r", "99", "python", "-u", "./init.py"};

// Docker label values are strings, so the flag becomes "true" or "false" and each absent optional
// value becomes "none".
nlohmann::ordered_json labels(const manifest::DeploymentManifest& manifest) {
    const auto& accessibility = manifest.accessibility;
    return {
        {"zqv.app.isVisible", accessibility.is_visible_on_device_app_screen ? "true" : "false"},
        {"zqv.app.appUrl", accessibility.device_screen_app_url.value_or("none")},
        {"zqv.app.appIcon", accessibility.app_icon.value_or("none")},
        {"zqv.app.appName", manifest.program.name},
    };
}

}  // namespace

std::string program_bind_path(const std::filesystem::path& programs_dir, std::string_view program_id) {
    return ZipManager::ensure_trailing_slash(programs_dir.string()) + std::string(program_id) + std::string(APP_MOUNT);
}

nlohmann::ordered_json program_container_body(const manifest::DeploymentManifest& manifest, bool hard_realtime,
                                              std::string_view registry_prefix, const std::string& bind_path) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Only a hard-realtime program overrides the command; otherwise the image's own default
    // command runs.
    if (hard_realtime) body["Cmd"] = HARD_REALTIME_COMMAND;
    body["Image"] = std::string(registry_prefix) + manifest.program.image_name;
    body["Labels"] = labels(manifest);
    // The container shares the host's network, runs privileged and is restarted under Docker's
    // "always" policy, with 0 setting no retry limit.
    body["HostConfig"] = {
        {"Binds", nlohmann::ordered_json::array({bind_path})},
        {"NetworkMode", "host"},
        {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
        {"Privileged", true},
    };
    return body;
}

boost::asio::awaitable<Result<std::string, platform::DockerError>> create_program_container(
    const platform::DockerClient& docker, const manifest::DeploymentManifest& manifest, bool hard_realtime,
    std::string registry_prefix, std::filesystem::path programs_dir) {
    std::string bind_path = program_bind_path(programs_dir, manifest.program.id);
    log::info(TARGET, "Setting bind path to {}", log::escaped(bind_path));
    if (hard_realtime) log::info(TARGET, "Hard realtime enabled.");

    platform::DockerRequest request;
    request.method = platform::DockerMethod::Post;
    request.path = {"containers", "create"};
    // The program ID names the container, so Docker refuses a second create for the same ID while
    // the first container exists.
    request.query = {{"name", manifest.program.id}};
    request.with_json_body(program_container_body(manifest, hard_realtime, registry_prefix, bind_path));
    auto reply = co_await docker.send_json(std::move(request));
    if (!reply) co_return fail(std::move(reply).error());
    const nlohmann::json& created = *reply;
    // A reply without a string "Id" fails as a JSON error that carries the whole reply text.
    if (!created.is_object() || !created.contains("Id") || !created["Id"].is_string())
        co_return fail(platform::DockerError::json("the create reply has no container ID: " + created.dump()));
    co_return created["Id"].get<std::string>();
}

}  // namespace tolvik::parts::deploy
