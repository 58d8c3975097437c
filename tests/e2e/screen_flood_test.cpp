// A client on the LAN floods port 80 with h2c "/apps" streams while the engine is slow: the
// agent, at the 1024 descriptors a service usually gets, stays up, keeps logging in and
// answers a fresh screen's "/state" at once.
#include "e2e/cloud_device.hpp"
#include "e2e/screen_client.hpp"
#include "platform/descriptor_limit.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik::test;

namespace {

using Clock = std::chrono::steady_clock;

// What the flood's streams got back, by HTTP status; refused streams count as status 0.
struct Outcomes {
    std::mutex mutex;
    std::map<int, std::size_t> by_status;

    void add(int status) {
        std::lock_guard lock(mutex);
        ++by_status[status];
    }
    std::string describe() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& [status, count] : by_status) out += std::to_string(status) + ": " + std::to_string(count) + "  ";
        return out;
    }
};

// One h2c connection that keeps `streams` "GET /apps" requests asked for: the client library
// keeps to the server's stream limit and queues the rest, and each request that ends is asked
// again one second after it was first asked, so a refusal does not turn into a busy loop.
class FloodConnection {
public:
    FloodConnection(int streams, Outcomes& outcomes) : streams_(streams), outcomes_(outcomes) {}
    ~FloodConnection() { close(); }

    int fd() const { return fd_; }

    // Connects afresh when the server has closed the connection.
    void step(Clock::time_point now) {
        if (fd_ < 0 && !connect()) return;
        while (!due_.empty() && due_.front() <= now) {
            due_.pop_front();
            submit(now);
        }
        flush();
    }

    void on_readable() {
        char chunk[16384];
        const auto size = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (size == 0 || (size < 0 && errno != EAGAIN)) {
            close();
            return;
        }
        if (size > 0 && nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(chunk), size) < 0) close();
    }

    void close() {
        if (session_) nghttp2_session_del(session_);
        session_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        started_.clear();
        statuses_.clear();
        due_.clear();
    }

private:
    bool connect() {
        fd_ = connect_to_screen();
        if (fd_ < 0) return false;
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &FloodConnection::on_header);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &FloodConnection::on_stream_close);
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        const auto now = Clock::now();
        for (int i = 0; i < streams_; ++i) submit(now);
        return true;
    }

    void submit(Clock::time_point now) {
        static const GetRequest request("/apps", NGHTTP2_NV_FLAG_NONE);
        const auto stream = nghttp2_submit_request(session_, nullptr, request.headers(), request.size(), nullptr, nullptr);
        if (stream > 0) started_[stream] = now;
    }

    void flush() {
        if (!send_pending(session_, fd_)) close();
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            static_cast<FloodConnection*>(user_data)->statuses_[frame->hd.stream_id] =
                std::atoi(std::string(reinterpret_cast<const char*>(value), value_length).c_str());
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t, void* user_data) {
        auto* self = static_cast<FloodConnection*>(user_data);
        const auto status = self->statuses_.find(stream);
        self->outcomes_.add(status == self->statuses_.end() ? 0 : status->second);
        if (status != self->statuses_.end()) self->statuses_.erase(status);
        const auto started = self->started_.find(stream);
        if (started != self->started_.end()) {
            self->due_.push_back(std::max(Clock::now(), started->second + 1s));
            self->started_.erase(started);
        }
        return 0;
    }

    const int streams_;
    Outcomes& outcomes_;
    int fd_ = -1;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Clock::time_point> started_;
    std::map<std::int32_t, int> statuses_;
    std::deque<Clock::time_point> due_;  // when the next requests are to be asked, in order
};

// `connections` h2c connections of `streams` streams each, served from one thread until stopped.
class AppsFlood {
public:
    AppsFlood(int connections, int streams) {
        for (int i = 0; i < connections; ++i) connections_.push_back(std::make_unique<FloodConnection>(streams, outcomes));
        thread_ = std::thread([this] { run(); });
    }
    ~AppsFlood() {
        stop_ = true;
        thread_.join();
    }

    Outcomes outcomes;

private:
    void run() {
        while (!stop_) {
            const auto now = Clock::now();
            std::vector<pollfd> waiting;
            for (auto& connection : connections_) {
                connection->step(now);
                waiting.push_back({connection->fd(), POLLIN, 0});
            }
            ::poll(waiting.data(), waiting.size(), 20);
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].fd >= 0 && (waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    connections_[i]->on_readable();
                }
            }
        }
    }

    std::vector<std::unique_ptr<FloodConnection>> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::size_t open_descriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(ScreenFlood, AppsStreamFloodAgainstASlowEngineLeavesTheAgentServingAndLoggingIn) {
    constexpr rlim_t AGENT_DESCRIPTORS = 1024;
    constexpr auto FLOOD_TIME = 20s;
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, nlohmann::json::array()).after(1s));
    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG + "device_name: Hall Screen\n");
    AgentProcess agent(device_agent(dir, {{"DOCKER_HOST", "unix://" + engine.socket_path()}}));
    // Both limits: raising the soft one to the hard one must not be what saves the agent.
    const rlimit descriptors{AGENT_DESCRIPTORS, AGENT_DESCRIPTORS};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0);
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
    ASSERT_TRUE(wait_until_served(60s));

    // The flood's own descriptors.
    ASSERT_TRUE(tolvik::platform::raise_descriptor_limit().ok());

    std::size_t most_descriptors = 0;
    Clock::duration slowest_state{};
    std::vector<std::string> state_failures;
    std::vector<Clock::time_point> logins;
    std::size_t logins_seen = cloud.requests("POST", "/agent/authenticate").size();
    const auto flood_start = Clock::now();
    {
        AppsFlood flood(20, 100);
        auto next_state = flood_start + 1s;
        while (Clock::now() - flood_start < FLOOD_TIME && !agent.wait_for_exit(0ms)) {
            most_descriptors = std::max(most_descriptors, open_descriptors(agent.pid()));
            const auto seen = cloud.requests("POST", "/agent/authenticate").size();
            for (; logins_seen < seen; ++logins_seen) logins.push_back(Clock::now());
            if (Clock::now() >= next_state) {
                // A fresh client, as a screen that has just been switched on.
                const auto asked = Clock::now();
                const auto state = fetch(SCREEN_PORT, Protocol::Http1, "/state");
                const auto took = Clock::now() - asked;
                slowest_state = std::max(slowest_state, took);
                if (state.body != R"({"state":"online"})") state_failures.push_back(std::to_string(state.status) + " " + state.body);
                next_state = Clock::now() + 1s;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::cout << "flood outcomes by status: " << flood.outcomes.describe() << "\n";
    }

    const auto records = agent.records();
    EXPECT_FALSE(agent.wait_for_exit(0ms).has_value())
        << "the agent ended during the flood; its last record: " << (records.empty() ? "" : records.back());
    EXPECT_LT(most_descriptors, AGENT_DESCRIPTORS);
    const auto out_of_descriptors = std::count_if(records.begin(), records.end(), [](const std::string& record) {
        return record.find("Too many open files") != std::string::npos || record.find("EMFILE") != std::string::npos;
    });
    EXPECT_EQ(out_of_descriptors, 0) << "the first: "
                                     << *std::find_if(records.begin(), records.end(), [](const std::string& record) {
                                            return record.find("Too many open files") != std::string::npos ||
                                                   record.find("EMFILE") != std::string::npos;
                                        });
    EXPECT_TRUE(state_failures.empty()) << state_failures.size() << " failed, first: " << state_failures.front();
    // While online, the broker link's connect task holds the connection mode through its
    // 2-second pause, and "/state" waits for the mode in turn; an idle agent can make it wait
    // that long too. The flood adds no more than 2 seconds to it.
    EXPECT_LT(slowest_state, 4s) << "a fresh client's /state waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_state).count() << " ms";
    // Logins every 4 seconds: no gap of twice that, from the flood's start to its end.
    logins.push_back(Clock::now());
    auto last = flood_start;
    for (const auto login : logins) {
        EXPECT_LT(login - last, 8s) << "no login for "
                                    << std::chrono::duration_cast<std::chrono::seconds>(login - last).count() << " s";
        last = login;
    }
}
