#pragma once
// A deployment: one order from the cloud carried out as a fixed sequence of steps, from the
// device's program list to a running container, reported to the cloud's build as it goes.
// It never fails towards its caller: every outcome is in the agent's log and the build log.

#include "channel_manager/manager.hpp"
#include "parts/api/api.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace tolvik::parts::deploy {

// How long the deployment line's task gets to reach the program's channel before the log
// pipeline is asked to restart.
inline constexpr std::chrono::seconds DEPLOYMENT_LINE_HEAD_START{3};

struct DeploymentSettings {
    api::ApiSettings api{};
    std::filesystem::path programs_dir{constants::PROGRAMS_DIR};
    std::chrono::steady_clock::duration line_head_start = DEPLOYMENT_LINE_HEAD_START;
    std::chrono::steady_clock::duration removal_pause = CONTAINER_REMOVAL_PAUSE;
};

class DeploymentService {
public:
    // Docker through the local defaults, the production settings.
    DeploymentService();
    DeploymentService(platform::DockerClient docker, DeploymentSettings settings);

    boost::asio::awaitable<void> deploy(const manifest::DeploymentManifest& manifest,
                                        runtime::Shared<channel_manager::manager::ChannelManager> channel_manager,
                                        runtime::Shared<bool> program_logs_current) const;

    platform::DockerClient docker;
    ZipManager zip_manager;

private:
    DeploymentSettings settings_;
};

}  // namespace tolvik::parts::deploy
