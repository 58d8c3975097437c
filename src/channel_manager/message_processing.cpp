// The message-processing task: reads what the cloud sends on each channel. Any frame is a
// sign of life; a text frame also lets the program's log tails move on again.

#include "channel_manager/manager.hpp"
#include "channel_manager/pass_wake.hpp"
#include "channel_manager/refresh_tailing.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <vector>

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";

// Frames that come in on any channel set this, so that the task sleeps until there is one.
using Arrivals = std::shared_ptr<runtime::Watch<bool>>;

net::awaitable<void> read_one(const std::string& name, const runtime::Shared<Socket>& socket,
                              const ChannelSettings& settings, const Arrivals& arrivals) {
    auto held = co_await socket->lock();
    auto frame = co_await held->stream.next_frame(settings.read_wait);
    // After the read: a frame still queued behind this one wakes the next pass at once.
    held->stream.notify_arrivals(arrivals);
    if (!frame) co_return;
    switch (frame->kind) {
        case platform::WsFrameKind::Text:
            held->pings_in_flight = 0;
            set_refresh_tailing(settings.log_positions_dir, held->program_id, false);
            break;
        case platform::WsFrameKind::Pong: held->pings_in_flight = 0; break;
        case platform::WsFrameKind::Binary:
        case platform::WsFrameKind::Ping:
        case platform::WsFrameKind::Close:
            held->pings_in_flight = 0;
            log::debug(TARGET, "Unsupported message type received on channel {}.", log::escaped(name));
            break;
        case platform::WsFrameKind::End:
        case platform::WsFrameKind::Error:
            // Left to the keep-alive, whose pings then fail or go unanswered.
            break;
    }
}

// What the task and its reads share. Every read starts and ends on the task's own
// executor, so the set of reads under way needs no lock of its own.
struct Reads {
    ChannelSettings settings;
    Arrivals arrivals;
    // Held by the read under way, which keeps its channel alive until it is done.
    std::set<const runtime::FairMutex<Socket>*> under_way;
};

net::awaitable<void> read_and_finish(std::string name, runtime::Shared<Socket> socket, std::shared_ptr<Reads> reads) {
    struct Finished {
        Reads& reads;
        const runtime::FairMutex<Socket>* channel;
        ~Finished() { reads.under_way.erase(channel); }
    } finished{*reads, socket.get()};
    co_await read_one(name, socket, reads->settings, reads->arrivals);
}

// Each channel is read on its own, with its own time limit and its own wait for its Socket,
// so a channel whose Socket is held for long (a pause after a missed ping, a slow write)
// holds up no other channel's frames, and with many channels a pass is no longer than one
// read. A channel whose read is still under way is left to that read.
void read_channels(const net::any_io_executor& executor, const ChannelEntries& entries,
                   const std::shared_ptr<Reads>& reads) {
    for (const auto& [name, socket] : entries) {
        if (!reads->under_way.insert(socket.get()).second) continue;
        net::co_spawn(executor, read_and_finish(name, socket, reads), [](std::exception_ptr failure) {
            if (failure) runtime::log_task_failure(failure);
        });
    }
}

// The channels a pass read, held weakly: a removed channel's connection is not kept open
// by having been read, and one that took its place is still told apart from it.
using ReadChannels = std::vector<std::weak_ptr<runtime::FairMutex<Socket>>>;

ReadChannels channels_of(const ChannelEntries& entries) {
    ReadChannels channels;
    for (const auto& entry : entries) channels.emplace_back(entry.second);
    return channels;
}

bool same_channels(const ChannelEntries& entries, const ReadChannels& read) {
    return std::equal(entries.begin(), entries.end(), read.begin(), read.end(), [](const auto& entry, const auto& channel) {
        return !entry.second.owner_before(channel) && !channel.owner_before(entry.second);
    });
}

// A pass in which no channel has a frame waiting reads nothing, so between passes the task
// sleeps until a frame has come in on one of them, or someone else has held the table (and
// perhaps added or removed a channel), instead of waking every few milliseconds. A frame is
// read no later than it was by a pass every few milliseconds.
net::awaitable<void> message_processing_task(ChannelTable managed_channels, ChannelSettings settings) {
    auto executor = co_await net::this_coro::executor;
    auto reads = std::make_shared<Reads>(Reads{std::move(settings), runtime::Watch<bool>::create(false), {}});
    auto arrived = reads->arrivals->subscribe();
    ReadChannels last_read;
    bool frame_came = true;
    for (;;) {
        co_await runtime::sleep_for(reads->settings.read_pass_pause);
        // Our own hold of the table below is the one release to come that is not news.
        std::uint64_t released = managed_channels->releases() + 1;
        auto entries = co_await entries_of(managed_channels);
        // Senders hold the table for a moment with every batch: that alone is no reason for
        // a pass, only a frame or a channel that was not there at the last one.
        if (frame_came || !same_channels(entries, last_read)) {
            // What comes in from here on wakes the task after this pass.
            arrived.get();
            read_channels(executor, entries, reads);
            last_read = channels_of(entries);
        }
        frame_came = co_await wait_for_news(arrived, managed_channels, released);
    }
}

}  // namespace

void ChannelManager::handle_message_processing(net::any_io_executor executor, ChannelTable managed_channels,
                                               ChannelSettings settings) {
    runtime::spawn(executor, message_processing_task(std::move(managed_channels), std::move(settings)));
}

}  // namespace tolvik::channel_manager::manager
