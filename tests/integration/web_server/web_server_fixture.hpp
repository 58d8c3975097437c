/*
 * Runs the web server under test on a free loopback port, with four threads driving one
 * io_context, a fake engine reached through DOCKER_HOST and a config file in a temporary
 * directory. A test calls start_server() once, then sends requests with fetch(), which runs curl
 * with -i and splits its output into status, lower-cased headers and body. hold_connection_mode()
 * spawns a coroutine that locks the shared connection-mode cell and keeps the lock until
 * release_connection_mode() cancels the `release` timer. The destructor stops the io_context and
 * joins the threads.
 */
#pragma once
// The device-screen service on a free loopback port of a multi-threaded runtime, a fake
// engine behind DOCKER_HOST, and curl as the client for both protocols.

#include "platform/log.hpp"
#include "runtime/fair_mutex.hpp"
#include "runtime/spawn.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/temp_dir.hpp"
#include "web_server/web_server.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvik::test {

namespace net = boost::asio;

// Binding to port 0 lets the system pick a free port; the acceptor closes when `probe` goes out of
// scope, so the server can bind the same number.
inline unsigned short free_loopback_port() {
    net::io_context io;
    net::ip::tcp::acceptor probe(io, {net::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

enum class Protocol { Http1, Http2 };

inline std::string protocol_name(Protocol protocol) { return protocol == Protocol::Http1 ? "HTTP/1.1" : "h2c"; }

struct Fetched {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        auto found = headers.find(name);
        if (found == headers.end()) return std::nullopt;
        return found->second;
    }
};

// One request through curl; `extra` holds more curl arguments (a method, a body, a request
// target). The path goes out as it is, dots and doubled slashes included.
inline Fetched fetch(unsigned short port, Protocol protocol, const std::string& path,
                     const std::vector<std::string>& extra = {}) {
    // -i puts the status line and headers in front of the body, and the parsing below depends on
    // that.
    std::string command = "curl -s -S -i --max-time 30 --path-as-is ";
    command += protocol == Protocol::Http1 ? "--http1.1 " : "--http2-prior-knowledge ";
    for (const auto& argument : extra) command += "'" + argument + "' ";
    command += "'http://127.0.0.1:" + std::to_string(port) + path + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, the caller gets status 0 with no headers and no body.
    if (!pipe) return {};
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    ::pclose(pipe);

    Fetched fetched;
    const auto head_end = output.find("\r\n\r\n");
    // Without a blank line (curl failed or timed out), only the empty body and status 0 come back.
    if (head_end == std::string::npos) return fetched;
    fetched.body = output.substr(head_end + 4);
    std::istringstream head(output.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // The status is read after the first space: "HTTP/1.1 200 OK" gives atoi("200 OK") = 200, and
    // "HTTP/2 503" gives 503.
    fetched.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts at the first non-space after the colon; when a name repeats, the later
        // line overwrites the earlier one.
        fetched.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return fetched;
}

class WebServerTest : public testing::Test {
protected:
    WebServerTest() {
        // The Docker client stays muted, as it is in production.
        log::init(log::Level::Trace, {"tolvik::platform::docker_client"});
        ::setenv("DOCKER_HOST", ("unix://" + engine.socket_path()).c_str(), 1);
        dir.write("config/default.yml", "agent_id: a\nagent_secret: s\ndevice_name: Screen 1\n");
    }

    ~WebServerTest() override {
        // stop() makes run() return on every thread even though `work` is still alive, so the
        // joins can finish.
        io.stop();
        for (auto& thread : threads) thread.join();
        ::unsetenv("DOCKER_HOST");
    }

    // Starts the server and waits until it accepts connections.
    void start_server(web_server::Limits limits = {}) {
        const web_server::WebServer server({net::ip::address_v4::loopback(), port}, connection_mode,
                                           dir / "config/default.yml", limits);
        runtime::spawn(io.get_executor(), server.start());
        // Four threads run the one io_context, matching the concurrency hint of 4 given to `io`.
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        // Up to 200 tries 10 ms apart, about two seconds in all. Each successful probe closes its
        // socket at once, but the server may still count that connection for a moment.
        for (int attempt = 0; attempt < 200; ++attempt) {
            net::io_context client;
            net::ip::tcp::socket socket(client);
            boost::system::error_code error;
            socket.connect({net::ip::address_v4::loopback(), port}, error);
            if (!error) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the server does not listen on port " << port;
    }

    // Sets the connection mode and keeps holding it from a task of its own, as a command-side
    // task holds it through a deployment, until release_connection_mode().
    void hold_connection_mode(web_server::ConnectionMode mode) {
        // Blocks the test thread until the coroutine holds the lock, so any request made after
        // this call finds the mode held.
        std::promise<void> locked;
        runtime::spawn(io.get_executor(), hold(connection_mode, mode, locked, release));
        locked.get_future().wait();
    }
    void release_connection_mode() {
        // The cancel runs on an io thread. The hold coroutine then resumes and returns, and
        // destroying `held` releases the lock.
        net::post(io, [this] { release.cancel(); });
    }

    Fetched get(Protocol protocol, const std::string& path, const std::vector<std::string>& extra = {}) const {
        return fetch(port, protocol, path, extra);
    }

    TempDir dir;
    FakeEngine engine;
    runtime::Shared<web_server::ConnectionMode> connection_mode =
        runtime::make_shared_cell(web_server::ConnectionMode::Autonomous);
    unsigned short port = free_loopback_port();
    net::io_context io{4};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    // A deadline of time_point::max() never expires, so only cancel() ends the wait.
    net::steady_timer release{io, net::steady_timer::time_point::max()};
    std::vector<std::thread> threads;

private:
    static net::awaitable<void> hold(runtime::Shared<web_server::ConnectionMode> mode,
                                     web_server::ConnectionMode value, std::promise<void>& locked,
                                     net::steady_timer& release) {
        auto held = co_await mode->lock();
        *held = value;
        // `locked` refers to the caller's promise; it is set before the next suspension, and the
        // caller waits for no more than that.
        locked.set_value();
        co_await release.async_wait(net::as_tuple(net::use_awaitable));
    }
};

}  // namespace tolvik::test
