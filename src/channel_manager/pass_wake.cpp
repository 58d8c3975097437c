/*
 * Races the frame watch against the table's release count and reports which of the two finished
 * first.
 */
#include "channel_manager/pass_wake.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tolvik::channel_manager::manager {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<bool> wait_for_news(runtime::Watch<bool>::Receiver& arrived, const ChannelTable& table,
                                           std::uint64_t released) {
    auto woke = co_await (arrived.unseen() || table->released_since(released));
    // Index 0 means the frame watch finished first; the || operator cancels the wait that lost.
    co_return woke.index() == 0;
}

}  // namespace tolvik::channel_manager::manager
