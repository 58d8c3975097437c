/*
 * Decides whether the agent is online by logging in to the cloud. authenticate_to_cloud performs
 * one login with a freshly loaded API client. periodically_check_online_state repeats that login
 * on a timer and writes the outcome into the shared connection mode. A failed login sets
 * Autonomous. A success that follows Autonomous spawns the online-again task before Online is set.
 */
#include "parts/cc/online_check.hpp"

#include "platform/log.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/this_coro.hpp>

namespace tolvik::parts::cc::cc_handler {

namespace net = boost::asio;

using cc_global::ConnectionMode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::cc_handler";

}  // namespace

net::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(api::ApiSettings settings) {
    auto api = api::AgentApi::load(std::move(settings));
    // A load error is logged here, while a failed authorize() yields nothing with no log line of
    // its own.
    if (!api) {
        log::error(LOG_TARGET, "Could not log in: {}", log::escaped(api.error()));
        co_return std::nullopt;
    }
    auto reply = co_await api->authorize();
    if (!reply) co_return std::nullopt;
    co_return ApiSocketCreds{std::move(reply->command_and_control_channel.channel),
                             std::move(reply->command_and_control_channel.token)};
}

net::awaitable<void> periodically_check_online_state(runtime::Shared<ConnectionMode> connection_mode,
                                                     OnlineAgainTask start_tunnel_update, api::ApiSettings settings,
                                                     std::chrono::steady_clock::duration period) {
    auto executor = co_await net::this_coro::executor;
    runtime::Interval interval(executor, period);
    for (;;) {
        co_await interval.tick();
        // The login runs without any lock held; the credentials themselves are not needed.
        bool online = (co_await authenticate_to_cloud(settings)).has_value();

        // Every failure sets Autonomous, but the transition is logged only when the mode was
        // Online.
        if (!online) {
            auto mode = co_await connection_mode->lock();
            if (*mode == ConnectionMode::Online) {
                log::info(LOG_TARGET, "Transitioning from online mode to autonomous mode.");
            }
            *mode = ConnectionMode::Autonomous;
            continue;
        }

        // The mode is read under one lock and written under another. The online-again task runs
        // detached, so the loop never waits for it.
        bool was_autonomous = *(co_await connection_mode->lock()) == ConnectionMode::Autonomous;
        if (was_autonomous) {
            log::info(LOG_TARGET, "Transitioning from autonomous mode to online mode.");
            runtime::spawn(executor, start_tunnel_update());
        }
        *(co_await connection_mode->lock()) = ConnectionMode::Online;
    }
}

}  // namespace tolvik::parts::cc::cc_handler
