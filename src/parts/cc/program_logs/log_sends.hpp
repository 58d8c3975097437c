#pragma once
// Handing a program's log to its channel: the log tails send batches, a deployment sends
// its one deployment line. A send waits for nothing but its own program's channel: the
// channel manager's mutex is held only to copy its handles, and each sender pauses after a
// send holding nothing.

#include "channel_manager/manager.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_logs {

using ChannelManagerHandle = runtime::Shared<channel_manager::manager::ChannelManager>;

// A channel connection as the table holds it. Weak, so that the entry of a connection
// that was given up is told apart from the one that took its name.
using ChannelEntry = std::weak_ptr<runtime::FairMutex<channel_manager::sockets::Socket>>;

// Sends the batch when the table holds the program's channel, and drops it silently
// otherwise; failures are logged here. `delivered` learns, before the pause, the channel
// the whole batch went out on, or nothing when a frame did not, so that a tail moves the
// program's stored position only past lines its channel got, and does so at once. The send
// keeps its own copy of `delivered`: a caller may start it and go on before it ends.
boost::asio::awaitable<void> send_batch_logs(
    std::string program_id, const std::vector<channel_manager::manager::LogFrame>& batch,
    ChannelManagerHandle channel_manager,
    std::function<void(const std::optional<ChannelEntry>& delivered_on)> delivered = {});

// The connection the program's next batch would go out on; an empty entry when there is none.
boost::asio::awaitable<ChannelEntry> program_channel(std::string program_id, ChannelManagerHandle channel_manager);

// Sends one "{time} {text}" line when the table holds the program's channel; a line
// without a blank, or no such channel, is success with nothing sent.
boost::asio::awaitable<Result<void, channel_manager::manager::ChannelProviderErr>> send_log(
    std::string program_id, std::string line, ChannelManagerHandle channel_manager);

// The deployment's log line, sent from a detached task of its own.
void spawn_deployment_log_line(boost::asio::any_io_executor executor, std::string program_id, std::string line,
                               ChannelManagerHandle channel_manager);

}  // namespace tolvik::parts::cc::program_logs
