#pragma once
// The log tails' world: a real engine running a busybox program container, a fake cloud
// whose channel the real channel manager has opened for the program, a positions
// directory in a temp dir, short periods, and a runtime whose detached tasks run until
// the fixture goes.

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/base64.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/real_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <type_traits>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvik::test {

using namespace std::chrono_literals;

// No grants: the tests open the program's channel themselves.
class NoGrants : public channel_manager::manager::ChannelApiProvider {
public:
    boost::asio::awaitable<std::optional<std::vector<channel_manager::api_response::ChannelGrant>>>
    get_channel_grants() override {
        co_return std::vector<channel_manager::api_response::ChannelGrant>{};
    }
};

// One PROGRAM_LOG frame, decoded.
struct ForwardedLine {
    std::string body;
    nlohmann::json created_at;
};

inline ForwardedLine decode_frame(const Frame& frame) {
    auto outer = nlohmann::json::parse(frame.data);
    auto inner_text = base64::decode_standard(outer.at("payload").get<std::string>());
    EXPECT_TRUE(inner_text.ok());
    auto inner = nlohmann::ordered_json::parse(*inner_text);
    EXPECT_EQ(inner.begin().key(), "body");
    return {inner.at("body").get<std::string>(), inner.at("createdAt")};
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// On RealEngineTest the tails follow the real engine; on testing::Test the test brings a
// fake engine of its own and points `settings.docker_host` at it.
template <class Base>
class LogTailTestOn : public Base {
protected:
    static constexpr bool real_engine = std::is_base_of_v<RealEngineTest, Base>;

    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        log::init(log::Level::Trace, {"tolvik::platform::http_client", "tolvik::platform::docker"});
        if constexpr (real_engine) {
            docker.emplace(this->engine().api_socket);
            pull_image_once();
            settings.docker_host = "unix://" + this->engine().api_socket;
        }

        channel_settings.log_positions_dir = dir / "log_positions";
        channel_settings.batch_pause = 50ms;
        channel_manager = runtime::make_shared_cell(
            channel_manager::manager::ChannelManager(std::make_shared<NoGrants>(), channel_settings));

        settings.log_positions_dir = channel_settings.log_positions_dir;
        settings.flush_period = 300ms;
        settings.backtrack_wait = 300ms;
    }

    void TearDown() override {
        // The channels' sockets go while the runtime that serves them is still there.
        channel_manager.reset();
        tasks.reset();
        if (!docker) return;
        platform::DockerRequest remove{platform::DockerMethod::Delete, {"containers", program_id}, {{"force", "true"}}};
        (void)run_awaitable(docker->send(remove));
    }

    void pull_image_once() {
        static std::atomic<bool> pulled = false;
        if (pulled) return;
        const auto& engine = this->engine();
        auto registry_prefix = engine.registry + "/";
        auto pull = run_awaitable(parts::deploy::DockerManager().pull_image(
            *docker, engine.image.substr(registry_prefix.size()), registry_prefix, engine.registry_user,
            engine.registry_password));
        ASSERT_TRUE(pull.ok()) << pull.error().debug();
        pulled = true;
    }

    // The program's container with a shell script as its command (the image's own prints
    // "line N" every 0.2 s), started; with `restart_always` the engine starts it again
    // whenever it ends, as it does for every program container.
    void run_container(std::optional<std::string> script = std::nullopt, bool tty = false,
                       bool restart_always = false) {
        platform::DockerRequest create{platform::DockerMethod::Post, {"containers", "create"}, {{"name", program_id}}};
        nlohmann::json body{{"Image", this->engine().image}, {"Tty", tty}, {"HostConfig", {{"NetworkMode", "host"}}}};
        if (restart_always) body["HostConfig"]["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}};
        if (script) body["Cmd"] = {"/bin/sh", "-c", *script};
        create.with_json_body(body);
        auto created = run_awaitable(docker->send_json(create));
        ASSERT_TRUE(created.ok()) << created.error().debug();
        container_action("start");
    }

    void container_action(const std::string& action) {
        auto done = run_awaitable(
            docker->send(platform::DockerRequest{platform::DockerMethod::Post, {"containers", program_id, action}}));
        ASSERT_TRUE(done.ok()) << done.error().debug();
    }

    // The channel the cloud grants for the program, opened by the channel manager.
    std::shared_ptr<FakeWsPeer> open_channel() { return open_channel(channel_manager::manager::program_channel_name(program_id)); }

    // A channel `name` carrying the program, opened (or opened again, replacing the entry of
    // that name) by the channel manager; `nth` counts the connections the cloud saw for it.
    std::shared_ptr<FakeWsPeer> open_channel(const std::string& name, int nth = 1) {
        channel_manager::api_response::ChannelGrant grant{
            cloud.channel_url(name), name, {std::string(channel_manager::manager::PROGRAM_LOG_CHANNEL_TYPE), program_id}};
        auto added = tasks->run([](auto manager, auto grant, auto flag)
                                    -> boost::asio::awaitable<Result<void, channel_manager::manager::ChannelProviderErr>> {
            auto held = co_await manager->lock();
            co_return co_await held->add_managed_channel(std::move(grant), flag);
        }(channel_manager, grant, program_logs_current));
        EXPECT_TRUE(added.ok()) << added.error().debug();
        return cloud.wait_for_channel(name, 5s, nth);
    }

    std::vector<ForwardedLine> forwarded(const FakeWsPeer& channel) {
        std::vector<ForwardedLine> lines;
        for (const auto& frame : channel.frames()) {
            if (frame.kind == FrameKind::Text) lines.push_back(decode_frame(frame));
        }
        return lines;
    }

    // The container's whole log so far, "{time} {text}" per line.
    std::vector<std::string> container_log() {
        platform::DockerRequest logs{platform::DockerMethod::Get,
                                     {"containers", program_id, "logs"},
                                     {{"stdout", "true"}, {"stderr", "true"}, {"timestamps", "true"}}};
        auto reply = run_awaitable(docker->send(logs));
        EXPECT_TRUE(reply.ok());
        std::vector<std::string> lines;
        if (!reply) return lines;
        // Multiplexed: an 8-byte header, then the payload.
        const std::string& bytes = reply->body;
        for (std::size_t at = 0; at + 8 <= bytes.size();) {
            std::uint32_t size = 0;
            for (int i = 4; i < 8; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
            auto line = bytes.substr(at + 8, size);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            lines.push_back(line);
            at += 8 + size;
        }
        return lines;
    }

    std::optional<parts::cc::program_logs::LogPositions> positions() {
        auto loaded = parts::cc::program_logs::LogPositions::load(settings.log_positions_dir, program_id);
        if (!loaded) return std::nullopt;
        return *loaded;
    }

    void store_position(std::string timestamp, bool refresh_tailing) {
        parts::cc::program_logs::LogPositions stored;
        stored.last_position[program_id] = {std::move(timestamp)};
        stored.refresh_tailing = refresh_tailing;
        ASSERT_TRUE(stored.save(settings.log_positions_dir, program_id).ok());
    }

    std::vector<std::string> records_starting(std::string_view prefix) const {
        std::vector<std::string> found;
        for (auto& record : capture.records()) {
            if (std::string_view(record).starts_with(prefix)) found.push_back(record);
        }
        return found;
    }

    log::Capture capture;
    TrustTestCa trust;
    FakeCloud cloud;
    TempDir dir;
    std::optional<platform::DockerClient> docker;
    std::string program_id = "brenvik-tail-" + std::to_string(::getpid()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    channel_manager::manager::ChannelSettings channel_settings;
    runtime::Shared<channel_manager::manager::ChannelManager> channel_manager;
    runtime::Shared<bool> program_logs_current = runtime::make_shared_cell(true);
    parts::cc::program_logs::TailSettings settings;
    std::unique_ptr<TestRuntime> tasks = std::make_unique<TestRuntime>();
};

using LogTailTest = LogTailTestOn<RealEngineTest>;
using FakeEngineTailTest = LogTailTestOn<::testing::Test>;

}  // namespace tolvik::test
