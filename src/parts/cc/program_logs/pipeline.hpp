#pragma once
// The log pipeline: one task that starts a tail for every program the cloud assigns to
// this device and that has a container here, then waits for its stop signal. The tails
// see the same signal and end by themselves.

#include "parts/api/api.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

namespace tolvik::parts::cc::program_logs {

struct PipelineSettings {
    api::ApiSettings api{};
    TailSettings tail{};
};

// Ends at the stop signal, or early when the container list or the device's program
// list cannot be had.
boost::asio::awaitable<void> start_program_logs(runtime::Watch<bool>::Receiver stop,
                                                ChannelManagerHandle channel_manager, PipelineSettings settings = {});

// The pipeline as the supervisor runs it: start_program_logs, once.
boost::asio::awaitable<void> program_logs_task(runtime::Watch<bool>::Receiver stop,
                                               ChannelManagerHandle channel_manager, PipelineSettings settings = {});

}  // namespace tolvik::parts::cc::program_logs
