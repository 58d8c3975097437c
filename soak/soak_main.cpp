// soak MINUTES: the production agent in private namespaces against the fake cloud and the
// real engine for that long, with faults on a fixed schedule. Each minute it samples the
// agent's memory, descriptors and threads; at the end it checks that every command was
// acknowledged once, that every numbered line of the deployed program reached its
// channel, that RSS grew by at most 1 MB after the first five minutes and that the
// descriptors stayed flat. Prints the samples as a table and exits 1 when a check fails.
//
// soak --deployments N: the same agent, deployed N times in a row with nothing else going
// on, its memory sampled after each: the dense form of what the long run sees every five
// minutes. Prints the table; exits 1 when a deployment was not acknowledged, or when the
// anonymous memory after the last deployment is above 5 MB or more than 512 kB above its
// figure half way (what a deployment borrows must go back, so the second half is flat).
#include "e2e/cloud_device.hpp"
#include "platform/base64.hpp"
#include "runtime/run_process.hpp"
#include "support/private_namespace.hpp"
#include "support/real_engine.hpp"
#include "support/zip_writer.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;
using json = nlohmann::json;

namespace {

const std::string PROGRAM = "numbered";
const std::string PROGRAM_CHANNEL = "program-log-channel-" + PROGRAM;
const std::filesystem::path STANDARD_DOCKER_SOCKET = "/var/run/docker.sock";

// Faults repeat in this cycle, one a minute, the first of them a deployment.
constexpr int FAULT_CYCLE = 5;
// How long a silent channel or a missing engine socket lasts.
constexpr auto OUTAGE = 25s;
// After the last minute, the agent gets this long without faults to catch up.
constexpr auto SETTLE = 60s;
// Between deployments in a row: the new container's tail and channel settle in.
constexpr auto DEPLOYMENT_SETTLE = 5s;
// The port-80 client's pace: one request per pause, on a fresh connection each.
constexpr auto HAMMER_PAUSE = 20ms;
// Memory is judged against the sample at this minute, once start-up has settled: no later
// sample may lie more than RSS_LIMIT_KB above it.
constexpr int RSS_BASE_MINUTE = 5;
constexpr long RSS_LIMIT_KB = 1024;
// The descriptors' limit between the first and the last third of the samples.
constexpr long FD_LIMIT = 2;
// Deployments in a row: the anonymous memory after the last, and its growth since half way.
constexpr long DEPLOYED_ANON_LIMIT_KB = 5 * 1024;
constexpr long DEPLOYED_ANON_GROWTH_LIMIT_KB = 512;

struct Sample {
    int minute;
    long rss_kb;
    long anon_kb;
    long fds;
    long threads;
    std::string events;
};

std::optional<Sample> sample_of(pid_t pid, int minute, std::string events) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Sample sample{minute, -1, -1, 0, -1, std::move(events)};
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "VmRSS:") sample.rss_kb = value;
        if (key == "RssAnon:") sample.anon_kb = value;
        if (key == "Threads:") sample.threads = value;
    }
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++sample.fds;
    }
    return sample;
}

std::string envelope(const std::string& message_id, const json& message) {
    return json{{"messageId", message_id}, {"payload", base64::encode_standard(message.dump())}}.dump();
}

std::string ack(const std::string& message_id) { return R"({"ack":true,"messageId":")" + message_id + R"("})"; }

// Every connection of one kind so far (broker links, or one channel's connections).
template <class Wait>
std::vector<std::shared_ptr<FakeWsPeer>> all_peers(Wait wait) {
    std::vector<std::shared_ptr<FakeWsPeer>> peers;
    for (std::size_t nth = 1;; ++nth) {
        auto peer = wait(nth);
        if (!peer) return peers;
        peers.push_back(std::move(peer));
    }
}

// A numbered line as the channel carried it: "line N", stamped with its time in the log.
struct NumberedLine {
    std::int64_t created_at_ns;
    int number;
    auto operator<=>(const NumberedLine&) const = default;
};

std::set<NumberedLine> numbered_lines(const std::vector<std::shared_ptr<FakeWsPeer>>& channels) {
    static const std::regex numbered("line ([0-9]+)\n?");
    std::set<NumberedLine> lines;
    for (const auto& channel : channels) {
        for (const auto& frame : channel->frames()) {
            if (frame.kind != FrameKind::Text) continue;
            auto outer = json::parse(frame.data, nullptr, false);
            if (!outer.is_object() || !outer.contains("payload")) continue;
            auto inner_text = base64::decode_standard(outer["payload"].get<std::string>());
            if (!inner_text) continue;
            auto inner = json::parse(*inner_text, nullptr, false);
            if (!inner.is_object() || !inner["body"].is_string() || !inner["createdAt"].is_number()) continue;
            std::smatch match;
            auto body = inner["body"].get<std::string>();
            if (std::regex_match(body, match, numbered)) {
                lines.insert({inner["createdAt"].get<std::int64_t>(), std::stoi(match[1])});
            }
        }
    }
    return lines;
}

// The numbers missing from the container runs the lines show: in time order, a run starts
// where the count starts again from a lower number, and must count up by one from 1.
std::vector<std::string> missing_lines(const std::set<NumberedLine>& lines) {
    std::vector<std::string> missing;
    int run = 0, previous = 0;
    for (const auto& line : lines) {
        if (line.number <= previous || run == 0) {
            ++run;
            previous = 0;
        }
        for (int gap = previous + 1; gap < line.number; ++gap) {
            missing.push_back("run " + std::to_string(run) + " line " + std::to_string(gap));
        }
        previous = line.number;
    }
    return missing;
}

// A run's checks: each that fails prints why; the verdict line and the exit code come last.
struct Verdict {
    bool passed = true;

    void require(bool ok, const std::string& failure) {
        if (ok) return;
        std::printf("FAIL: %s\n", failure.c_str());
        passed = false;
    }

    int end() const {
        std::printf("%s\n", passed ? "soak: passed" : "soak: FAILED");
        return passed ? 0 : 1;
    }
};

double mean(const std::vector<Sample>& samples, std::size_t from, std::size_t to, long Sample::*field) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i].*field);
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

// Port 80 from a client that never lets up: the screen's pages, one connection each.
void hammer_port_80(const std::atomic<bool>& stop, std::atomic<long>& requests) {
    const char* targets[] = {"/", "/state", "/apps", "/index.html", "/missing"};
    for (std::size_t i = 0; !stop; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(80);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::string request = std::string("GET ") + targets[i % std::size(targets)] +
                                  " HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                char sink[4096];
                while (::recv(fd, sink, sizeof sink, 0) > 0) {
                }
                ++requests;
            }
        }
        ::close(fd);
        std::this_thread::sleep_for(HAMMER_PAUSE);
    }
}

class Soak {
public:
    Soak(const RealEngineInfo& engine, std::string engine_dir) : engine_(engine), engine_dir_(std::move(engine_dir)) {
        accept_logins(cloud_, "broker-t0ken");
        cloud_.reply("GET", "/agent/authenticated/web-socket-channels",
                     {.body = json::array({{{"url", cloud_.channel_url(PROGRAM_CHANNEL)},
                                            {"channelName", PROGRAM_CHANNEL},
                                            {"channelType", {{"type", "program-log-channel"}, {"programId", PROGRAM}}}}})
                                  .dump()});
        cloud_.reply("GET", "/agent/authenticated/programs",
                     {.body = json{{"programs", {{{"id", PROGRAM}, {"name", "Numbered"}}}}}.dump()});
        cloud_.reply("GET", "/bundles/numbered.zip",
                     {.body = make_zip({{.name = "app/hello.txt", .content = "hello from the bundle\n"}}),
                      .headers = {{"Content-Type", "application/zip"}}});
        for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/completed",
                                 "/agent/authenticated/builds/set-status/failed",
                                 "/agent/authenticated/programs/report-status"}) {
            cloud_.reply("POST", path, {});
        }
        dir_.write("config/default.yml", DEVICE_CONFIG);
        std::error_code ignored;
        std::filesystem::remove(STANDARD_DOCKER_SOCKET, ignored);
        std::filesystem::create_symlink(engine_.api_socket, STANDARD_DOCKER_SOCKET);
    }

    int run(int minutes) {
        start_agent();
        std::atomic<bool> stop_hammer = false;
        std::atomic<long> requests = 0;
        std::thread hammer(hammer_port_80, std::cref(stop_hammer), std::ref(requests));

        auto start = std::chrono::steady_clock::now();
        for (int minute = 0; minute < minutes; ++minute) {
            std::string events = faults_of(minute);
            std::this_thread::sleep_until(start + std::chrono::minutes(minute + 1));
            auto sample = sample_of(agent_->pid(), minute + 1, events);
            if (!sample) {
                std::cerr << "soak: the agent is gone\n";
                break;
            }
            std::cerr << "soak: minute " << sample->minute << ": rss " << sample->rss_kb << " kB (anonymous "
                      << sample->anon_kb << " kB), " << sample->fds
                      << " fds, " << sample->threads << " threads; " << sample->events << std::endl;
            samples_.push_back(std::move(*sample));
        }
        std::this_thread::sleep_for(SETTLE);
        stop_hammer = true;
        hammer.join();
        std::cerr << "soak: " << requests << " requests on port 80" << std::endl;
        return report();
    }

    int run_deployments(int count) {
        start_agent();
        std::this_thread::sleep_for(DEPLOYMENT_SETTLE);
        std::printf("| deployments | RSS (kB) | of it anonymous (kB) | descriptors | threads |\n"
                    "| --- | --- | --- | --- | --- |\n");
        bool acknowledged = true;
        std::vector<long> anon_kb;
        for (int done = 0; done <= count; ++done) {
            if (done > 0) {
                auto event = deploy(done);
                acknowledged = acknowledged && event.ends_with(" acknowledged");
                std::this_thread::sleep_for(DEPLOYMENT_SETTLE);
            }
            auto sample = sample_of(agent_->pid(), done, {});
            if (!sample) {
                std::printf("FAIL: the agent is gone\n");
                return 1;
            }
            std::printf("| %d | %ld | %ld | %ld | %ld |\n", done, sample->rss_kb, sample->anon_kb, sample->fds,
                        sample->threads);
            std::fflush(stdout);
            anon_kb.push_back(sample->anon_kb);
        }

        Verdict verdict;
        verdict.require(acknowledged, "a deployment was not acknowledged");
        const int half = count / 2;
        const long last = anon_kb.back();
        const long growth = last - anon_kb[half];
        std::printf("anonymous memory after deployment %d: %ld kB (limit %ld); "
                    "%+ld kB since deployment %d (limit %ld)\n",
                    count, last, DEPLOYED_ANON_LIMIT_KB, growth, half, DEPLOYED_ANON_GROWTH_LIMIT_KB);
        verdict.require(last <= DEPLOYED_ANON_LIMIT_KB, "the anonymous memory is too high");
        verdict.require(growth <= DEPLOYED_ANON_GROWTH_LIMIT_KB, "the anonymous memory still grows");
        return verdict.end();
    }

private:
    void start_agent() {
        agent_ = std::make_unique<AgentProcess>(device_agent(dir_, {{"DOCKER_HOST", "unix://" + engine_.api_socket}}));
    }

    // Starts this minute's faults; those that end later end within the minute.
    std::string faults_of(int minute) {
        std::vector<std::string> events;
        switch (minute % FAULT_CYCLE) {
            case 0:
                events.push_back(deploy(minute));
                break;
            case 1:
                for (int i = 0; i < 3; ++i) {
                    cloud_.reply_once("POST", "/agent/authenticate",
                                      {.status = 401, .body = R"({"message":"Invalid agent credentials"})"});
                }
                cloud_.reply_once("POST", "/agent/authenticate", {.never_answer = true});
                events.push_back("logins refused x3, then one hung");
                break;
            case 2:
                if (auto broker = current_broker(); broker) broker->drop();
                events.push_back("broker link dropped");
                break;
            case 3:
                cloud_.channel_answers_pings(PROGRAM_CHANNEL, false);
                std::this_thread::sleep_for(OUTAGE);
                cloud_.channel_answers_pings(PROGRAM_CHANNEL, true);
                events.push_back("channel silent " + std::to_string(OUTAGE.count()) + " s");
                break;
            case 4:
                engine_socket_outage();
                events.push_back("engine socket away " + std::to_string(OUTAGE.count()) + " s");
                break;
        }
        std::string joined;
        for (const auto& event : events) joined += (joined.empty() ? "" : "; ") + event;
        return joined;
    }

    std::size_t broker_links_seen() {
        return all_peers([&](std::size_t nth) { return cloud_.wait_for_broker(0ms, nth); }).size();
    }

    // The agent's open broker link, waiting a while for it to come.
    std::shared_ptr<FakeWsPeer> current_broker() {
        auto seen = broker_links_seen();
        if (seen > 0) {
            if (auto last = cloud_.wait_for_broker(0ms, seen); last && last->connected()) return last;
        }
        return cloud_.wait_for_broker(60s, seen + 1);
    }

    // Sends deployment `number` on the current broker link and waits for it to be acknowledged.
    std::string deploy(int number) {
        auto broker = current_broker();
        if (!broker) return "no broker link to deploy on";
        std::string id = "deploy-" + std::to_string(number);
        const auto prefix = engine_.registry + "/";
        json message = {
            {"type", "deploy:advise"},
            {"data",
             {{"deviceName", "edge-1"},
              {"buildId", "build-" + std::to_string(number)},
              {"registry",
               {{"host", engine_.registry}, {"username", engine_.registry_user}, {"password", engine_.registry_password}}},
              {"program",
               {{"id", PROGRAM},
                {"name", "Numbered"},
                {"bundleUrl", cloud_.api_base_url() + "/bundles/numbered.zip"},
                {"imageName", engine_.image.substr(prefix.size())}}},
              {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}}}};
        commands_.push_back(id);
        broker->send_text(envelope(id, message));
        bool acked = broker->wait_for_frame([&](const Frame& f) { return f.data == ack(id); }, 50s).has_value();
        return id + (acked ? " acknowledged" : " NOT acknowledged in 50 s");
    }

    // The engine's API socket goes away (its proxy ends, and with it every connection)
    // and comes back when the engine's start script finds the proxy missing.
    void engine_socket_outage() {
        std::ifstream pid_file(engine_dir_ + "/api-proxy.pid");
        pid_t proxy = 0;
        if (pid_file >> proxy && proxy > 0) ::kill(proxy, SIGTERM);
        std::this_thread::sleep_for(OUTAGE);
        auto started = runtime::run_process_blocking({std::string(BRENVIK_SOURCE_DIR) + "/tools/engine/start", engine_dir_});
        if (!started || !started->success()) std::cerr << "soak: the engine's socket did not come back\n";
    }

    int report() {
        std::printf(
            "| minute | RSS (kB) | of it anonymous (kB) | descriptors | threads | faults this minute |\n"
            "| --- | --- | --- | --- | --- | --- |\n");
        for (const auto& s : samples_) {
            std::printf("| %d | %ld | %ld | %ld | %ld | %s |\n", s.minute, s.rss_kb, s.anon_kb, s.fds, s.threads,
                        s.events.c_str());
        }
        Verdict verdict;

        auto brokers = all_peers([&](std::size_t nth) { return cloud_.wait_for_broker(0ms, nth); });
        for (const auto& id : commands_) {
            std::size_t acks = 0;
            for (const auto& broker : brokers) {
                for (const auto& frame : broker->frames()) acks += frame.data == ack(id) ? 1 : 0;
            }
            verdict.require(acks == 1, "command " + id + " acknowledged " + std::to_string(acks) + " times");
        }
        std::printf("commands: %zu sent over %zu broker links\n", commands_.size(), brokers.size());

        auto lines = numbered_lines(
            all_peers([&](std::size_t nth) { return cloud_.wait_for_channel(PROGRAM_CHANNEL, 0ms, nth); }));
        auto missing = missing_lines(lines);
        std::printf("log lines: %zu distinct numbered lines reached the channel, %zu missing\n", lines.size(),
                    missing.size());
        for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 20); ++i) {
            std::printf("  missing: %s\n", missing[i].c_str());
        }
        verdict.require(!lines.empty() && missing.empty(), "numbered lines missing from the channel");

        if (samples_.size() <= static_cast<std::size_t>(RSS_BASE_MINUTE)) {
            std::printf("FAIL: too few samples to judge memory after minute %d\n", RSS_BASE_MINUTE);
            return 1;
        }
        const auto& base = samples_[RSS_BASE_MINUTE - 1];
        auto highest = std::max_element(samples_.begin() + RSS_BASE_MINUTE, samples_.end(),
                                        [](const Sample& a, const Sample& b) { return a.rss_kb < b.rss_kb; });
        long rss_growth = highest->rss_kb - base.rss_kb;
        std::printf("RSS after minute %d: at most %+ld kB (minute %d, limit %ld); last sample %+ld kB\n",
                    RSS_BASE_MINUTE, rss_growth, highest->minute, RSS_LIMIT_KB, samples_.back().rss_kb - base.rss_kb);
        verdict.require(rss_growth <= RSS_LIMIT_KB, "memory grew");

        std::size_t third = samples_.size() / 3;
        std::size_t last_from = samples_.size() - third;
        double fd_growth =
            mean(samples_, last_from, samples_.size(), &Sample::fds) - mean(samples_, 0, third, &Sample::fds);
        std::printf("descriptors, last third against first third: %+.1f (limit %ld)\n", fd_growth, FD_LIMIT);
        verdict.require(fd_growth <= FD_LIMIT, "descriptors grew");
        return verdict.end();
    }

    const RealEngineInfo& engine_;
    const std::string engine_dir_;
    FakeCloud cloud_{{.port = 443}};
    TempDir dir_;
    std::unique_ptr<AgentProcess> agent_;
    std::vector<Sample> samples_;
    std::vector<std::string> commands_;
};

}  // namespace

int main(int argc, char** argv) {
    bool deployments = argc == 3 && std::string(argv[1]) == "--deployments";
    int count = argc == 2 || deployments ? std::atoi(argv[argc - 1]) : 0;
    if (count <= 0) {
        std::cerr << "usage: soak MINUTES | soak --deployments N\n";
        return 2;
    }
    // Before any thread exists: a process with threads cannot unshare its mount namespace.
    if (auto entered = enter_private_namespace(); !entered.ok()) {
        std::cerr << "soak: cannot enter private namespaces: " << entered.error() << " (run as root)\n";
        return 2;
    }
    // An engine of this namespace's own, stopped at the end.
    const std::string engine_dir = "/tmp/brenvik-soak-engine-" + std::to_string(::getpid());
    ::setenv("BRENVIK_TEST_ENGINE_DIR", engine_dir.c_str(), 1);
    int status = 2;
    if (const auto& engine = RealEngine::get(); !engine) {
        std::cerr << "soak: the real engine did not start: " << engine.error() << "\n";
    } else {
        Soak soak(*engine, engine_dir);
        status = deployments ? soak.run_deployments(count) : soak.run(count);
    }
    (void)runtime::run_process_blocking({std::string(BRENVIK_SOURCE_DIR) + "/tools/engine/stop", engine_dir});
    std::error_code ignored;
    std::filesystem::remove_all(engine_dir, ignored);
    std::filesystem::remove(engine_dir + ".lock", ignored);
    return status;
}
