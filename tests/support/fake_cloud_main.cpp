// fake-cloud: the tests' fake cloud as a program of its own, for running the agent against it
// by hand. The script gives standing replies; every request and every web-socket frame that
// arrives is printed on stdout as one JSON line. With --broker-input, each line on stdin is sent
// as a text frame to the newest broker link. It runs until it gets SIGINT or SIGTERM.

#include "support/fake_cloud/fake_cloud.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

namespace {

using tolvik::test::FakeCloud;
using tolvik::test::Reply;
using json = nlohmann::json;

// {"METHOD PATH": {"status": 200, "body": "...", "delayMs": 0}, ...}; "bodyFile": "PATH" in place
// of "body" answers with that file's bytes (a bundle zip, say).
std::vector<std::tuple<std::string, std::string, Reply>> read_script(const std::string& file) {
    std::ifstream in(file);
    auto script = json::parse(in);
    std::vector<std::tuple<std::string, std::string, Reply>> replies;
    for (const auto& [endpoint, fields] : script.items()) {
        auto blank = endpoint.find(' ');
        if (blank == std::string::npos) throw std::runtime_error("\"" + endpoint + "\" is not \"METHOD PATH\"");
        Reply reply;
        reply.status = fields.value("status", 200);
        reply.body = fields.value("body", std::string());
        if (fields.contains("bodyFile")) {
            std::ifstream body(fields["bodyFile"].get<std::string>(), std::ios::binary);
            if (!body) throw std::runtime_error("cannot read " + fields["bodyFile"].get<std::string>());
            reply.body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
        }
        reply.delay = std::chrono::milliseconds(fields.value("delayMs", 0));
        replies.emplace_back(endpoint.substr(0, blank), endpoint.substr(blank + 1), std::move(reply));
    }
    return replies;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A scriptable stand-in for the Brenvik cloud on 127.0.0.1"};
    std::uint16_t port = 0;
    std::string script_file;
    app.add_option("--port", port, "Port of https and wss (0: any free port)");
    app.add_option("--script", script_file, "JSON file of standing replies")->check(CLI::ExistingFile);
    bool broker_input = false;
    app.add_flag("--broker-input", broker_input, "Send each line of stdin as a text frame to the newest broker link");
    int pong_delay_ms = 0;
    app.add_option("--channel-pong-delay-ms", pong_delay_ms, "Answer each ping on a log channel this late")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    std::vector<std::tuple<std::string, std::string, Reply>> replies;
    try {
        if (!script_file.empty()) replies = read_script(script_file);
    } catch (const std::exception& error) {
        std::cerr << "fake-cloud: cannot read " << script_file << ": " << error.what() << std::endl;
        return 2;
    }

    // Blocked before the cloud's thread starts, so the signals reach sigwait below and the
    // destructors run (they remove the certificate's temp dir).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::mutex out;
    auto print = [&out](const json& line) {
        std::lock_guard lock(out);
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    };
    FakeCloud::Options options;
    options.port = port;
    options.channel_pong_delay = std::chrono::milliseconds(pong_delay_ms);
    options.on_request = [&print](const tolvik::test::RecordedRequest& request) {
        print({{"method", request.method}, {"path", request.path}, {"query", request.query}, {"body", request.body}});
    };
    options.on_frame = [&print](const tolvik::test::FakeWsPeer& peer, const tolvik::test::Frame& frame) {
        print({{"target", peer.target()}, {"frame", tolvik::test::kind_name(frame.kind)}, {"data", frame.data}});
    };

    try {
        FakeCloud cloud(options);
        for (auto& [method, path, reply] : replies) cloud.reply(method, path, std::move(reply));
        std::cerr << "fake-cloud: https and wss on port " << cloud.port() << ", http and ws on port "
                  << cloud.plain_port() << ", CA certificate " << tolvik::test::TestCa::get().ca_file.string()
                  << std::endl;
        if (broker_input) {
            // Ends with the process; it holds no state that needs tearing down.
            std::thread([&cloud, &print] {
                for (std::string line; std::getline(std::cin, line);) {
                    auto links = cloud.broker_handshake_targets().size();
                    auto broker = links == 0 ? nullptr : cloud.wait_for_broker(std::chrono::seconds(1), links);
                    if (!broker) {
                        print({{"error", "no broker link to send to"}, {"data", line}});
                        continue;
                    }
                    broker->send_text(line);
                }
            }).detach();
        }
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "fake-cloud: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
