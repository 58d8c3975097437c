#pragma once
// The log-pipeline supervisor: while the device is online it keeps one pipeline task
// running and replaces it whenever `program_logs_current` has been lowered; while the
// device is autonomous it holds none.

#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "parts/cc/program_logs/pipeline.hpp"
#include "runtime/fair_mutex.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace tolvik::parts::cc::cc_handler {

// The pipeline's stop channel: it starts false, and true tells the pipeline to end.
using StopSignal = runtime::Watch<bool>;

// Builds one pipeline task around the receiving side of its stop channel.
using PipelineTask = std::function<boost::asio::awaitable<void>(StopSignal::Receiver)>;

struct SupervisorSettings {
    std::chrono::steady_clock::duration tick_period = std::chrono::milliseconds(5);
    // A pipeline that ended by itself while the device stayed online (the cloud did not
    // answer at its start, say) is replaced after this long, so that the logs do not stay
    // silent until the next deployment.
    std::chrono::steady_clock::duration restart_delay = std::chrono::seconds(5);
};

// Never returns; cancelling it leaves a running pipeline to its own devices.
boost::asio::awaitable<void> send_program_logs(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                               runtime::Shared<bool> program_logs_current,
                                               PipelineTask pipeline_task, SupervisorSettings settings = {});

// The production supervisor: each pipeline is `program_logs_task` on the channel manager.
boost::asio::awaitable<void> send_program_logs(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                               program_logs::ChannelManagerHandle channel_manager,
                                               runtime::Shared<bool> program_logs_current,
                                               program_logs::PipelineSettings pipeline_settings = {},
                                               SupervisorSettings settings = {});

}  // namespace tolvik::parts::cc::cc_handler
