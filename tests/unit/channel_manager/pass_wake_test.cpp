// The message processing sleeps between passes until a frame comes in or the table changes
// hands; a frame that comes in just as the table is let go must still wake a pass.
#include "channel_manager/pass_wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <unordered_map>

using namespace std::chrono_literals;
namespace net = boost::asio;
using tolvik::channel_manager::manager::ChannelTable;
using tolvik::channel_manager::manager::wait_for_news;
using tolvik::channel_manager::sockets::Socket;
using tolvik::runtime::Watch;

namespace {

struct Waking {
    ChannelTable table =
        tolvik::runtime::make_shared_cell(std::unordered_map<std::string, tolvik::runtime::Shared<Socket>>{});
    std::shared_ptr<Watch<bool>> arrivals = Watch<bool>::create(false);
    Watch<bool>::Receiver arrived = arrivals->subscribe();
    // Last, so that a wait still under way ends with it, before what the wait uses.
    net::io_context context;

    // A wait started now; its outcome fills in once it ends.
    std::shared_ptr<std::optional<bool>> start_wait(std::uint64_t released) {
        auto woke = std::make_shared<std::optional<bool>>();
        net::co_spawn(
            context, [this, woke, released]() -> net::awaitable<void> { *woke = co_await wait_for_news(arrived, table, released); },
            net::detached);
        return woke;
    }

    void run() {
        context.restart();
        context.run_for(200ms);
    }

    // What the next wait says, or nothing when it is still waiting after everything ready ran.
    std::optional<bool> next_wait(std::uint64_t released) {
        auto woke = start_wait(released);
        run();
        return *woke;
    }
};

}  // namespace

// The two come in one handler, the release first: the wait ends on the release, and the
// frame is still news for the wait after it.
TEST(PassWake, AFrameThatArrivesAsTheTableIsLetGoWakesTheNextWait) {
    Waking w;
    std::optional<tolvik::runtime::FairMutex<std::unordered_map<std::string, tolvik::runtime::Shared<Socket>>>::Guard>
        held;
    net::co_spawn(w.context, [&]() -> net::awaitable<void> { held.emplace(co_await w.table->lock()); }, net::detached);
    w.run();
    const auto released = w.table->releases();

    auto first = w.start_wait(released);
    w.context.restart();
    w.context.poll();
    ASSERT_FALSE(*first) << "woke before anything happened";
    net::post(w.context, [&] {
        held.reset();
        w.arrivals->set(true);
    });
    w.run();
    ASSERT_TRUE(first->has_value());

    if (!**first) {
        EXPECT_EQ(w.next_wait(w.table->releases()), std::optional<bool>(true)) << "the frame's wake-up was lost";
    }
}

TEST(PassWake, ASeenFrameIsNoNewsAndAReleaseIsNoFrame) {
    Waking w;
    w.arrivals->set(true);
    w.arrived.get();
    EXPECT_EQ(w.next_wait(w.table->releases()), std::nullopt);
    net::co_spawn(w.context, [&]() -> net::awaitable<void> { (void)co_await w.table->lock(); }, net::detached);
    EXPECT_EQ(w.next_wait(0), std::optional<bool>(false));
}
