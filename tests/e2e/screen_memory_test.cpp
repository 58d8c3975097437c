// Clients on the LAN that open h2c streams on port 80 and never end them, pinging now and then
// to stay alive: the agent answers each stream, keeps next to nothing of it, and gives the
// memory back once the clients have gone.
#include "e2e/cloud_device.hpp"
#include "e2e/screen_client.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik::test;

namespace {

using Clock = std::chrono::steady_clock;

// One h2c connection whose streams are asked for with their headers only: the request never
// ends, so each stream stays open on the server after its answer. What comes back is read and
// dropped; the answers are counted.
class HeldStreams {
public:
    HeldStreams(int streams, const std::string& path) {
        fd_ = connect_to_screen();
        if (fd_ < 0) throw std::runtime_error("cannot connect to port 80");
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &HeldStreams::on_frame_recv);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        const GetRequest request(path, NGHTTP2_NV_FLAG_NO_INDEX);
        for (int i = 0; i < streams; ++i) {
            nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, request.headers(), request.size(), nullptr);
        }
        flush();
    }
    ~HeldStreams() {
        nghttp2_session_del(session_);
        ::close(fd_);
    }
    HeldStreams(const HeldStreams&) = delete;
    HeldStreams& operator=(const HeldStreams&) = delete;

    int fd() const { return fd_; }
    int answered() const { return answered_; }
    bool alive() const { return alive_; }

    void ping() {
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        flush();
    }

    void on_readable() {
        char chunk[16384];
        const auto size = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (size == 0 || (size < 0 && errno != EAGAIN)) {
            alive_ = false;
            return;
        }
        if (size > 0 && nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(chunk), size) < 0) {
            alive_ = false;
        }
        // Window updates and settings acknowledgements.
        flush();
    }

private:
    void flush() {
        if (!send_pending(session_, fd_)) alive_ = false;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        const bool ends = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (ends) ++static_cast<HeldStreams*>(user_data)->answered_;
        return 0;
    }

    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    int answered_ = 0;
    bool alive_ = true;
};

// Reads what the connections have for `time`, pinging each every `ping_every`.
void serve_for(std::vector<std::unique_ptr<HeldStreams>>& connections, Clock::duration time,
               Clock::duration ping_every, const std::function<void()>& meanwhile) {
    const auto end = Clock::now() + time;
    auto next_ping = Clock::now() + ping_every;
    while (Clock::now() < end) {
        std::vector<pollfd> waiting;
        for (auto& connection : connections) waiting.push_back({connection->fd(), POLLIN, 0});
        ::poll(waiting.data(), waiting.size(), 50);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents & (POLLIN | POLLHUP | POLLERR)) connections[i]->on_readable();
        }
        if (Clock::now() >= next_ping) {
            for (auto& connection : connections) connection->ping();
            next_ping += ping_every;
        }
        meanwhile();
    }
}

// The process's anonymous resident memory in kB: its heap and its threads' arenas.
long anonymous_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    }
    return -1;
}

// An agent built with AddressSanitizer frees nothing back at once: its allocator keeps freed
// blocks in a quarantine of its own (a quarter of a gigabyte), so its memory says nothing of
// ours. There the streams are still held, for the sanitizer to watch their handling.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool FOOTPRINT_IS_OURS = false;
#else
constexpr bool FOOTPRINT_IS_OURS = true;
#endif

}  // namespace

// 64 connections of 128 streams for "/" with a path of 15,000 bytes (within the 16 KiB head
// limit): 120 MB of paths, were the agent to keep them.
TEST(ScreenMemory, StreamsHeldOpenAfterTheirAnswerCostLittleAndTheirMemoryGoesBack) {
    constexpr int CONNECTIONS = 64;
    constexpr int STREAMS = 128;
    const std::string path = "/?" + std::string(15'000, 'q');
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG + "device_name: Hall Screen\n");
    AgentProcess agent(device_agent(dir, {{"DOCKER_HOST", "unix://" + engine.socket_path()}}));
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    ASSERT_TRUE(wait_until_served(60s));
    ASSERT_TRUE(tolvik::platform::raise_descriptor_limit().ok());
    // Both protocols once (the wait above asked over HTTP/1.1), so what they take for good is
    // in the figure we start from.
    EXPECT_EQ(fetch(SCREEN_PORT, Protocol::Http2, "/").status, 200);
    std::this_thread::sleep_for(2s);
    const long before = anonymous_kb(agent.pid());

    long most = before;
    {
        std::vector<std::unique_ptr<HeldStreams>> connections;
        for (int i = 0; i < CONNECTIONS; ++i) connections.push_back(std::make_unique<HeldStreams>(STREAMS, path));
        serve_for(connections, 8s, 2s, [&] { most = std::max(most, anonymous_kb(agent.pid())); });
        int answered = 0;
        for (const auto& connection : connections) {
            EXPECT_TRUE(connection->alive()) << "the agent closed a connection that kept pinging";
            answered += connection->answered();
        }
        EXPECT_EQ(answered, CONNECTIONS * STREAMS);
    }

    // The memory goes back soon after the clients have gone, not at once.
    long after = anonymous_kb(agent.pid());
    for (auto end = Clock::now() + 10s; Clock::now() < end && after > before + 2048;) {
        std::this_thread::sleep_for(200ms);
        after = anonymous_kb(agent.pid());
    }
    std::cout << "anonymous memory: " << before << " kB before, " << most << " kB at most with the streams held, "
              << after << " kB after the clients left\n";
    // What is left: nghttp2's state of each open stream (about 430 bytes) and each
    // connection's write buffer, about 7 MB here; the paths alone would be 120 MB.
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value());
    if (!FOOTPRINT_IS_OURS) GTEST_SKIP() << "the sanitizer's allocator holds what the agent freed";
    EXPECT_LE(most - before, 10 * 1024) << "kB taken by " << CONNECTIONS * STREAMS << " held streams";
    EXPECT_LE(after - before, 2048) << "kB kept after the clients left";
}
