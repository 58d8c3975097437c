#pragma once
// What wakes the message processing between its passes: a frame that came in on one of the
// channels, or someone else's hold of the table, who may have added or removed a channel.

#include "channel_manager/manager.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace tolvik::channel_manager::manager {

// Waits for the first of a frame not yet seen through `arrived` and a release of the table
// past `released` (see FairMutex::releases); true when a frame came.
boost::asio::awaitable<bool> wait_for_news(runtime::Watch<bool>::Receiver& arrived, const ChannelTable& table,
                                           std::uint64_t released);

}  // namespace tolvik::channel_manager::manager
