#pragma once
// The device-screen service: the embedded UI, "/apps" and "/state" over plain HTTP/1.x
// and HTTP/2 with prior knowledge, on one port, without authentication. It only reads:
// the connection mode, the Docker engine's container list and the configuration file.

#include "parts/cc/cc_global.hpp"
#include "runtime/fair_mutex.hpp"
#include "web_server/budget.hpp"
#include "web_server/limits.hpp"
#include "web_server/mode_reader.hpp"
#include "web_server/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

    // The reply when it can be given at once, from memory: the UI files, and "/state" while
    // nobody holds the connection mode. Nothing when the answer must wait (for the Docker
    // engine, or for the connection mode), which is handle_request()'s.
    std::optional<Reply> reply_at_once(std::string_view target) const;

    // One reply for one request target; nothing else of the request is looked at. Only an
    // answer that waits takes a place of the service's one budget of answers under way, held
    // until its reply is built; without one it gets busy_reply() at once. Only "/state"
    // takes the connection mode's lock, and only while it reads the mode.
    boost::asio::awaitable<Reply> handle_request(std::string target) const;

    const Limits& limits() const { return limits_; }

private:
    boost::asio::ip::tcp::endpoint address_;
    std::filesystem::path config_file_;
    Limits limits_;
    std::shared_ptr<Budget> answers_;
    std::shared_ptr<ModeReader> modes_;
};

// 503 without Content-Type: every answer the service may have under way is taken.
Reply busy_reply();

}  // namespace tolvik::web_server
