#pragma once
// The program's container: named after the program, privileged on the host network,
// restarted whenever it stops, with the bundle directory mounted at "/usr/src/app" and the
// four "zqv.app." labels that the device screen's apps list reads.

#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvik::parts::deploy {

// "{programs dir}/{program id}:/usr/src/app:rw".
std::string program_bind_path(const std::filesystem::path& programs_dir, std::string_view program_id);

// The create request's body, keys in the order the engine is sent them; "Cmd" only for a
// hard-realtime program.
nlohmann::ordered_json program_container_body(const manifest::DeploymentManifest& manifest, bool hard_realtime,
                                              std::string_view registry_prefix, const std::string& bind_path);

// Creates the program's container and gives the ID the engine chose for it. The image is
// registry_prefix + the manifest's image name, as it was pulled.
boost::asio::awaitable<Result<std::string, platform::DockerError>> create_program_container(
    const platform::DockerClient& docker, const manifest::DeploymentManifest& manifest, bool hard_realtime,
    std::string registry_prefix, std::filesystem::path programs_dir);

}  // namespace tolvik::parts::deploy
