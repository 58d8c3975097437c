// The channel-update task: asks the cloud for the grants now and then and opens the
// channels that are new.

#include "channel_manager/manager.hpp"
#include "platform/log.hpp"
#include "runtime/interval.hpp"
#include "runtime/spawn.hpp"

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;

namespace {

net::awaitable<void> channel_update_task(runtime::Shared<ChannelManager> manager,
                                         runtime::Shared<bool> program_logs_current) {
    // The period is read once, under the manager's lock. Changing the settings later does not
    // change the pace of a running task.
    std::chrono::milliseconds period{};
    {
        auto held = co_await manager->lock();
        period = held->settings().update_period;
    }
    runtime::Interval interval(co_await net::this_coro::executor, period);
    for (;;) {
        co_await interval.tick();
        // The manager's lock is held for the whole refresh, including the grant request and every
        // connect. initialize hands this task a copy of its own, so holders of the original are
        // not held up. A failed refresh is only logged, and the loop waits for the next tick.
        auto held = co_await manager->lock();
        auto updated = co_await held->update_managed_channels(program_logs_current);
        if (!updated) {
            log::debug("tolvik::channel_manager::manager", "Failed to update managed channels: {}",
                       log::escaped(updated.error().display()));
        }
    }
}

}  // namespace

void ChannelManager::handle_channels(net::any_io_executor executor, runtime::Shared<ChannelManager> manager,
                                     runtime::Shared<bool> program_logs_current) {
    runtime::spawn(executor, channel_update_task(std::move(manager), std::move(program_logs_current)));
}

}  // namespace tolvik::channel_manager::manager
