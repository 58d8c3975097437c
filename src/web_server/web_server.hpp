#pragma once
// The device-screen service: the embedded UI, "/apps" and "/state" over plain HTTP/1.x
// and HTTP/2 with prior knowledge, on one port, without authentication. It only reads:
// the connection mode, the Docker engine's container list and the configuration file.

#include "parts/cc/cc_global.hpp"
#include "runtime/fair_mutex.hpp"
#include "web_server/budget.hpp"
#include "web_server/limits.hpp"
#include "web_server/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolvik::web_server {

using parts::cc::cc_global::ConnectionMode;

// The device's screen reaches the service on this port of every IPv4 interface.
inline constexpr unsigned short WEB_SERVER_PORT = 80;

class WebServer {
public:
    WebServer(boost::asio::ip::tcp::endpoint address, runtime::Shared<ConnectionMode> connection_mode,
              std::filesystem::path config_file, Limits limits = {});

    // Binds the address and serves every connection in a task of its own, on the service's
    // own threads, for as long as the listener lives. A bind or accept failure is logged and
    // ends the task; it is never retried. The returned task keeps its own copy of the server.
    boost::asio::awaitable<void> start() const;

    // Every request of either protocol is answered only with a place of the service's one
    // budget of answers under way, held until its reply is built; without one it gets
    // busy_reply() at once.
    std::optional<Budget::Place> take_answer_place() const { return answers_->try_take(); }

    // One reply for one request target; nothing else of the request is looked at. Only
    // "/state" takes the connection mode's lock, and only while it reads the mode.
    boost::asio::awaitable<Reply> handle_request(std::string target,
                                                 runtime::Shared<ConnectionMode> connection_mode) const;

    const runtime::Shared<ConnectionMode>& connection_mode() const { return connection_mode_; }
    const Limits& limits() const { return limits_; }

private:
    boost::asio::ip::tcp::endpoint address_;
    runtime::Shared<ConnectionMode> connection_mode_;
    std::filesystem::path config_file_;
    Limits limits_;
    std::shared_ptr<Budget> answers_;
};

// 503 without Content-Type: every answer the service may have under way is taken.
Reply busy_reply();

}  // namespace tolvik::web_server
