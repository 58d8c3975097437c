#pragma once
// The command-and-control service: built once at start-up, it starts every long-running
// task of the command side in a fixed order.

#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tolvik::parts::cc {

class CommandControl {
public:
    // Loads the configuration twice, once for itself and once for its own API client; a
    // missing or malformed file ends the process here.
    CommandControl();

    // Starts the command side; always completes.
    boost::asio::awaitable<void> initialize(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                            runtime::Shared<bool> program_logs_current);

private:
    config::AgentConfig config_;
    api::AgentApi api_;
};

}  // namespace tolvik::parts::cc
