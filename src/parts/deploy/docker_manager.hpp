#pragma once
// The agent's operations on program containers: list them, start, stop and remove one
// program's container, pull an image with registry credentials, and the start-up hook.
// A program's container is named by its program ID. Nothing is kept between calls: every
// operation lists the containers afresh through the client it is given.

#include "platform/docker_client.hpp"
#include "platform/result.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvik::parts::deploy {

// One container as the list reports it.
struct ProgramStatus {
    std::optional<std::int64_t> created_at;  // the engine's "Created", Unix seconds
    std::string name;                        // the first name, without its leading slashes
    std::string state;                       // the engine's "State", such as running or exited

    bool operator==(const ProgramStatus&) const = default;
};

// Keyed by ProgramStatus::name.
using ProgramStatuses = std::unordered_map<std::string, ProgramStatus>;

// The engine gets this long to let the log pipeline let go of a container before it is
// removed.
inline constexpr std::chrono::seconds CONTAINER_REMOVAL_PAUSE{8};

struct DockerManagerSettings {
    std::filesystem::path log_positions_dir;
    std::chrono::steady_clock::duration removal_pause = CONTAINER_REMOVAL_PAUSE;
};

class DockerManager {
public:
    // The production settings.
    DockerManager();
    explicit DockerManager(DockerManagerSettings settings) : settings_(std::move(settings)) {}

    boost::asio::awaitable<Result<ProgramStatuses, platform::DockerError>> list_containers(
        const platform::DockerClient& docker) const;

    // Starts the program's container if it exists and stores now as its log position.
    // Failures are logged here.
    boost::asio::awaitable<void> start_container(const platform::DockerClient& docker, std::string program_id,
                                                 runtime::Shared<bool> program_logs_current) const;

    // Stops the program's container if it exists; the engine's answer is not looked at.
    boost::asio::awaitable<void> stop_container(const platform::DockerClient& docker, std::string program_id,
                                                runtime::Shared<bool> program_logs_current) const;

    // Removes the program's container (forced, after the removal pause) if it exists.
    // Succeeds once the engine no longer knows the container; fails when the list cannot be
    // read or the container is still there (or cannot be told gone) after the removal.
    boost::asio::awaitable<Result<void>> remove_container(const platform::DockerClient& docker,
                                                          std::string program_id,
                                                          runtime::Shared<bool> program_logs_current) const;

    // Pulls registry_prefix + image_name with the given credentials and reads the engine's
    // progress to its end.
    boost::asio::awaitable<Result<void, platform::DockerError>> pull_image(const platform::DockerClient& docker,
                                                                            std::string image_name,
                                                                            std::string registry_prefix,
                                                                            std::string user_name,
                                                                            std::string password) const;

    // The start-up hook: there is nothing to warm yet, so it succeeds at once.
    boost::asio::awaitable<Result<void>> prewarm_local_docker_cache(const platform::DockerClient& docker) const;

private:
    DockerManagerSettings settings_;
};

}  // namespace tolvik::parts::deploy
