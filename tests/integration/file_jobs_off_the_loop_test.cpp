// The agent's file jobs that a slow SD card holds for seconds, each run on a loop of one
// thread beside a timer, as a worker's other tasks (logins, port 80, log forwarding) share
// its loop: while the job's disk or file is stalled, the timer keeps its pace, and the job
// ends as it would have once the stall is over.

#include "integration/deploy/deploy_fixture.hpp"
#include "parts/cc/wireguard.hpp"
#include "parts/config.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "platform/base64.hpp"
#include "platform/http_client.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/stalling_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using namespace tolvik;
using Clock = std::chrono::steady_clock;

constexpr auto TICK = 10ms;
constexpr auto STALL = 2s;
// Far below the stall, far above what a busy machine's scheduler adds to a tick.
constexpr auto TOLERATED_GAP = 500ms;

// How a case holds up its job's slow step and lets it go on.
struct Stall {
    std::shared_future<void> started;  // ready once the step is held
    std::function<void()> resume;
};

std::shared_future<void> at_once() {
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future().share();
}

// Runs the job on a loop of one thread beside a timer ticking every TICK; the step stays held
// for STALL after it started. Checks that the timer never waited much longer than a tick and
// that the job ended and succeeded.
void expect_the_loop_goes_on(const std::function<net::awaitable<bool>()>& job, const Stall& stall) {
    net::io_context io(1);
    bool done = false;
    Clock::duration longest{0};
    auto ticker = [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor);
        auto last = Clock::now();
        while (!done) {
            timer.expires_after(TICK);
            co_await timer.async_wait(net::use_awaitable);
            longest = std::max(longest, Clock::now() - last - TICK);
            last = Clock::now();
        }
    };
    auto watched = [&]() -> net::awaitable<bool> {
        bool succeeded = co_await job();
        done = true;
        co_return succeeded;
    };
    net::co_spawn(io, ticker(), net::detached);
    auto finished = net::co_spawn(io, watched(), net::use_future);
    std::thread loop([&] { io.run(); });

    const bool held = stall.started.wait_for(10s) == std::future_status::ready;
    std::this_thread::sleep_for(STALL);
    const bool ended_while_held = finished.wait_for(0s) == std::future_status::ready;
    stall.resume();
    const bool ended = finished.wait_for(30s) == std::future_status::ready;
    if (!ended) io.stop();
    loop.join();

    EXPECT_TRUE(held) << "the slow step was never reached";
    EXPECT_FALSE(ended_while_held) << "the job did not wait for its slow step";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(finished.get());
    EXPECT_LT(longest, TOLERATED_GAP) << "the timer waited "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                      << " ms for its tick";
}

std::string hundred_kib() { return std::string(100 * 1024, 'x'); }

// Bytes that no two positions share a pattern of, so a chunk written twice, dropped or out of
// order shows.
std::string numbered_bytes(std::size_t size) {
    std::string bytes;
    bytes.reserve(size + 16);
    for (std::uint64_t n = 0; bytes.size() < size; ++n) bytes += std::to_string(n) + ',';
    bytes.resize(size);
    return bytes;
}

TEST(FileJobsOffTheLoop, AStalledStepHoldsUpOnlyItsOwnJob) {
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"the configuration rewrite of a deployment",
         [] {
             test::DeployFixture fixture("p1");
             test::StallingDisk disk;
             auto config = disk.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret-value\n");
             fixture.deploy_settings.api.config_file = config;
             // The deployment ends at the channel refresh, right after the rewrite.
             fixture.cloud.reply("GET", std::string(test::GRANTS_PATH), {.status = 500});
             const parts::deploy::DeploymentService service(platform::DockerClient((disk / "no-engine.sock").string()),
                                                            fixture.deploy_settings);
             disk.stall();
             expect_the_loop_goes_on(
                 [&]() -> net::awaitable<bool> {
                     co_await service.deploy(fixture.manifest, fixture.channel_manager, fixture.program_logs_current);
                     co_return parts::config::AgentConfig(config).get_text("device_name") == "Edge One";
                 },
                 {at_once(), [&] { disk.resume(); }});
         }},
        {"a bundle's unpack",
         [] {
             test::TrustTestCa trust;
             test::TempDir programs;
             const auto held_file = programs / ".p1.staging/bundle/held.bin";
             std::promise<void> placed;
             // Once the staging directory is made, a FIFO stands where the first entry goes:
             // writing it waits for a reader, as a write waits for a stalled card.
             test::FakeCloud cloud({.on_request = [&](const test::RecordedRequest&) {
                 ASSERT_EQ(::mkfifo(held_file.c_str(), 0666), 0);
                 placed.set_value();
             }});
             cloud.reply("GET", "/p1.zip",
                         {.body = test::make_zip({{.name = "held.bin", .content = hundred_kib(), .method = 8},
                                                  {.name = "after.txt", .content = "after"}})});
             auto drain = [&] {
                 int fifo = ::open(held_file.c_str(), O_RDONLY | O_CLOEXEC);
                 ASSERT_GE(fifo, 0);
                 std::string content;
                 char buffer[8192];
                 for (ssize_t n; (n = ::read(fifo, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
                 ::close(fifo);
                 EXPECT_EQ(content, hundred_kib());
             };
             expect_the_loop_goes_on(
                 [&]() -> net::awaitable<bool> {
                     auto staged = co_await parts::deploy::ZipManager().download_and_extract_zip(
                         cloud.api_base_url() + "/p1.zip", "p1", programs.path());
                     co_return staged && test::read_file(staged->unpacked() / "after.txt") == "after";
                 },
                 {placed.get_future().share(), drain});
         }},
        {"a bundle's download",
         [] {
             test::TrustTestCa trust;
             test::StallingDisk disk;
             // Many times what the download holds in memory, and what the sockets buffer.
             const std::string bundle = numbered_bytes(24 * 1024 * 1024);
             const auto file = disk / "bundle.zip";
             std::promise<void> stalled;
             // The file is open by now: the body's writes are what the stall holds.
             test::FakeCloud cloud({.on_request = [&](const test::RecordedRequest&) {
                 disk.stall();
                 stalled.set_value();
             }});
             cloud.reply("GET", "/p1.zip", {.body = bundle});
             expect_the_loop_goes_on(
                 [&]() -> net::awaitable<bool> {
                     platform::HttpClient client;
                     platform::HttpRequest request{.url = cloud.api_base_url() + "/p1.zip"};
                     auto response = co_await client.download_to_file(std::move(request), file);
                     co_return response && response->status == 200;
                 },
                 {stalled.get_future().share(), [&] { disk.resume(); }});
             // Read off the loop: 24 MiB read and compared there would be a gap of the test's own.
             EXPECT_TRUE(test::read_file(file) == bundle) << "the bundle did not arrive whole";
         }},
        {"the staging directory's removal after a failed download",
         [] {
             test::TrustTestCa trust;
             test::StallingDisk disk;
             const auto programs = disk / "programs";
             fs::create_directory(programs);
             std::promise<void> stalled;
             // The staging directory is made by now; the answer is a 404, and its removal follows.
             test::FakeCloud cloud({.on_request = [&](const test::RecordedRequest&) {
                 disk.stall();
                 stalled.set_value();
             }});
             expect_the_loop_goes_on(
                 [&]() -> net::awaitable<bool> {
                     auto staged = co_await parts::deploy::ZipManager().download_and_extract_zip(
                         cloud.api_base_url() + "/p1.zip", "p1", programs);
                     co_return !staged && fs::is_empty(programs);
                 },
                 {stalled.get_future().share(), [&] { disk.resume(); }});
         }},
        {"the tunnel file's rewrite",
         [] {
             test::StallingDisk disk;
             fs::create_directory(disk / "wireguard");
             parts::cc::wireguard::WireguardSettings settings;
             settings.config_path = disk / "wireguard/brenvik0.conf";
             settings.interface_down_pause = 0ms;
             settings.commands = {.ip_program = "/bin/true", .sudo_program = "/bin/true"};
             disk.stall();
             expect_the_loop_goes_on(
                 [&]() -> net::awaitable<bool> {
                     co_return co_await parts::cc::update_wireguard_config(base64::encode_standard("[Interface]\n"),
                                                                           settings);
                 },
                 {at_once(), [&] { disk.resume(); }});
         }},
    };
    for (const auto& [label, run] : cases) {
        SCOPED_TRACE(label);
        run();
    }
}

}  // namespace
