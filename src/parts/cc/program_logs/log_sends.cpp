#include "parts/cc/program_logs/log_sends.hpp"

#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvik::parts::cc::program_logs {

namespace net = boost::asio;
using channel_manager::manager::ChannelProviderErr;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::cc::program_logs";

using BatchSent = Result<runtime::Shared<channel_manager::sockets::Socket>, ChannelProviderErr>;

// In an optional: a spawned task's result is made by default first, and a Result is not.
net::awaitable<std::optional<BatchSent>> send_batch(channel_manager::manager::ChannelManager& manager,
                                                    std::string program_id,
                                                    const std::vector<channel_manager::manager::LogFrame>& batch) {
    co_return co_await manager.send_program_batch_logs(std::move(program_id), batch);
}

net::awaitable<void> deployment_log_line(std::string program_id, std::string line,
                                         ChannelManagerHandle channel_manager) {
    auto sent = co_await send_log(std::move(program_id), std::move(line), std::move(channel_manager));
    // The record belongs to the deployment that started this task.
    if (!sent) log::debug("tolvik::parts::deploy", "Error while sending log: {}", sent.error().debug());
}

}  // namespace

net::awaitable<void> send_batch_logs(std::string program_id,
                                     const std::vector<channel_manager::manager::LogFrame>& batch,
                                     ChannelManagerHandle channel_manager,
                                     std::function<void(const std::optional<ChannelEntry>&)> delivered) {
    auto manager = co_await channel_manager::manager::copy_of(channel_manager);
    if (!co_await manager.named_channel(program_id)) {
        if (delivered) delivered(std::nullopt);
        co_return;
    }
    // Once frames go out, the batch is seen through (a stuck write ends at its deadline)
    // even when the tail is stopped meanwhile: abandoned half-way, it would leave the tail
    // not knowing what its channel got, and the next tail would send that again.
    auto spawned = co_await net::co_spawn(co_await net::this_coro::executor, send_batch(manager, program_id, batch),
                                          net::bind_cancellation_slot(net::cancellation_slot(), net::use_awaitable));
    auto& sent = *spawned;
    if (!sent) {
        log::debug(TARGET, "Failed to send batch logs for program_id: {}, Error: {}", log::escaped(program_id),
                   sent.error().debug());
    }
    // The connection the frames went on, which need not be the one named after the program.
    if (delivered) delivered(sent.ok() ? std::optional<ChannelEntry>(*sent) : std::nullopt);
    co_await runtime::sleep_for(manager.settings().batch_pause);
}

net::awaitable<Result<void, ChannelProviderErr>> send_log(std::string program_id, std::string line,
                                                          ChannelManagerHandle channel_manager) {
    auto manager = co_await channel_manager::manager::copy_of(channel_manager);
    if (!co_await manager.named_channel(program_id)) co_return Result<void, ChannelProviderErr>{};
    auto blank = line.find(' ');
    if (blank == std::string::npos) co_return Result<void, ChannelProviderErr>{};
    // Named, not temporaries inside the co_await: GCC 12 destroys those twice.
    std::string line_text = line.substr(blank + 1);
    std::string line_time = line.substr(0, blank);
    auto sent = co_await manager.send_program_log(program_id, std::move(line_text), std::move(line_time));
    if (!sent) {
        log::debug(TARGET, "Failed to send log: {} to channel: {}, Error: {}", log::escaped(line),
                   log::escaped(program_id), sent.error().debug());
        co_return sent;
    }
    co_await runtime::sleep_for(manager.settings().line_pause);
    co_return Result<void, ChannelProviderErr>{};
}

net::awaitable<ChannelEntry> program_channel(std::string program_id, ChannelManagerHandle channel_manager) {
    auto manager = co_await channel_manager::manager::copy_of(channel_manager);
    co_return co_await manager.program_socket(std::move(program_id));
}

void spawn_deployment_log_line(net::any_io_executor executor, std::string program_id, std::string line,
                               ChannelManagerHandle channel_manager) {
    runtime::spawn(executor, deployment_log_line(std::move(program_id), std::move(line), std::move(channel_manager)));
}

}  // namespace tolvik::parts::cc::program_logs
