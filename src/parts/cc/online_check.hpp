#pragma once
// The agent is online while it can log in: one login hands the broker link its credentials,
// and a login every few seconds keeps `connection_mode` up to date.

#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/constants.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvik::parts::cc::cc_handler {

inline constexpr std::chrono::seconds ONLINE_CHECK_PERIOD{constants::c2c_reconnect_time};

// The broker-link credentials of one successful login.
struct ApiSocketCreds {
    std::string channel;  // the agent's consumer channel on the broker
    std::string token;    // the broker's access token for it
};

// One login with a freshly loaded configuration; nothing when it failed for any reason.
// A broken configuration or an unsupported operating system ends the process.
boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(api::ApiSettings settings = {});

// The work started, as a detached task, on every return from autonomous to online. The
// task may outlive the hook object, so it must not refer to the hook's own captures.
using OnlineAgainTask = std::function<boost::asio::awaitable<void>()>;

// Logs in every `period` (missed ticks back to back) and is the only writer of
// `connection_mode`. Runs until cancelled.
boost::asio::awaitable<void> periodically_check_online_state(
    runtime::Shared<cc_global::ConnectionMode> connection_mode, OnlineAgainTask start_tunnel_update,
    api::ApiSettings settings = {}, std::chrono::steady_clock::duration period = ONLINE_CHECK_PERIOD);

}  // namespace tolvik::parts::cc::cc_handler
