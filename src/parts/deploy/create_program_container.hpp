#pragma once
// The program's container: named after the program, privileged on the host network,
// restarted whenever it stops, with the bundle directory mounted at "/usr/src/app" and the
// four "zqv.app." labels that the device screen's apps list reads.

#include "parts/manifest.hpp"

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

}  // namespace tolvik::parts::deploy
