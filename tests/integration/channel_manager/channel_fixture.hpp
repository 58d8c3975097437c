#pragma once
// The channel manager's tests: a fake cloud whose channels the manager opens, a
// configuration file and a positions directory in a temp dir, fast periods, and a runtime
// of a few threads on which the manager's detached tasks run until the test ends.

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/log.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tolvik::test {

using namespace std::chrono_literals;

inline constexpr auto WAIT = 5s;
inline constexpr std::string_view GRANTS_PATH = "/agent/authenticated/web-socket-channels";

inline nlohmann::json grant(std::string name, std::string url, std::string program_id,
                            std::string type = "program-log-channel") {
    return {{"url", std::move(url)},
            {"channelName", std::move(name)},
            {"channelType", {{"type", std::move(type)}, {"programId", std::move(program_id)}}}};
}

class ChannelFixture {
public:
    explicit ChannelFixture(FakeCloud::Options options = {}) : cloud(std::move(options)) {
        log::init(log::Level::Trace, {"tolvik::platform::http_client"});
        config_file = dir.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret-value\n");
        settings.log_positions_dir = dir / "log_positions";
        settings.keep_alive_pause = 150ms;
        settings.unanswered_ping_pause = 200ms;
        settings.update_period = 150ms;
        settings.batch_pause = 300ms;
        settings.line_pause = 300ms;
    }

    // A list, not a json: a braced single grant would otherwise be taken for the grant itself.
    void grants(const std::vector<nlohmann::json>& list) {
        cloud.reply("GET", std::string(GRANTS_PATH), {.body = nlohmann::json(list).dump()});
    }

    std::shared_ptr<channel_manager::api::ChannelApiClient> client(std::chrono::milliseconds limit = 30s) {
        return std::make_shared<channel_manager::api::ChannelApiClient>(parts::config::AgentConfig(config_file),
                                                                        cloud.api_base_url(), limit);
    }

    channel_manager::manager::ChannelManager manager() { return {client(), settings}; }

    std::optional<bool> refresh_tailing(const std::string& program_id) {
        auto positions = parts::cc::program_logs::LogPositions::load(settings.log_positions_dir, program_id);
        if (!positions) return std::nullopt;
        return positions->refresh_tailing;
    }

    std::size_t table_size(const channel_manager::manager::ChannelManager& manager) {
        return runtime->run([&]() -> boost::asio::awaitable<std::size_t> {
            auto table = co_await manager.managed_channels()->lock();
            co_return table->size();
        }());
    }

    log::Capture capture;
    TrustTestCa trust;
    FakeCloud cloud;
    TempDir dir;
    std::filesystem::path config_file;
    channel_manager::manager::ChannelSettings settings;
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
    // Last, so that the manager's tasks stop before anything they use goes.
    std::unique_ptr<TestRuntime> runtime = std::make_unique<TestRuntime>();

    void set_flag(bool value) {
        runtime->run([this, value]() -> boost::asio::awaitable<void> {
            auto held = co_await program_logs_current->lock();
            *held = value;
        }());
    }

    bool flag() {
        return runtime->run([this]() -> boost::asio::awaitable<bool> {
            auto held = co_await program_logs_current->lock();
            co_return *held;
        }());
    }
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = WAIT) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

}  // namespace tolvik::test
