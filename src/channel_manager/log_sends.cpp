// The two ways a program's log frames go out on its channel: a batch from a log tail, and
// one line from a deployment.

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_frames.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/log.hpp"
#include "runtime/run_on.hpp"
#include "runtime/sleep.hpp"

namespace tolvik::channel_manager::manager {

namespace net = boost::asio;
namespace program_logs = parts::cc::program_logs;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::manager";

struct BatchOutcome {
    // The frame whose write failed, and why; none when everything went out.
    std::optional<std::size_t> failed_at;
    std::string error;
};

net::awaitable<BatchOutcome> send_in_chunks(platform::WebSocketConnection& stream, const std::vector<LogFrame>& frames,
                                            const ChannelSettings& settings) {
    for (std::size_t start = 0; start < frames.size(); start += settings.chunk_size) {
        std::size_t end = std::min(frames.size(), start + settings.chunk_size);
        for (std::size_t i = start; i < end; ++i) {
            auto sent = co_await stream.send_text(frames[i].text);
            if (!sent) co_return BatchOutcome{i, sent.error()};
        }
        co_await runtime::sleep_for(settings.chunk_pause);
    }
    co_return BatchOutcome{};
}

// A program's channel, locked. The table is held only to look entries up, never while a
// Socket is awaited: another channel's holder (a read, a ping, a pause after a missed ping)
// must not hold up this program's lines.
struct HeldSocket {
    runtime::Shared<Socket> socket;
    runtime::FairMutex<Socket>::Guard held;
};

// The entry named after the program when it carries the program; otherwise the first other
// entry that does (the cloud may grant one program a channel under another name).
net::awaitable<std::optional<HeldSocket>> lock_program_socket(const ChannelManager& manager,
                                                              const std::string& program_id) {
    auto named = co_await manager.named_channel(program_id);
    if (named) {
        auto held = co_await named->lock();
        if (held->program_id == program_id) co_return HeldSocket{std::move(named), std::move(held)};
    }
    std::vector<runtime::Shared<Socket>> others;
    {
        auto table = co_await manager.managed_channels()->lock();
        for (const auto& entry : *table) {
            if (entry.second != named) others.push_back(entry.second);
        }
    }
    for (auto& socket : others) {
        auto held = co_await socket->lock();
        if (held->program_id == program_id) co_return HeldSocket{std::move(socket), std::move(held)};
    }
    co_return std::nullopt;
}

}  // namespace

net::awaitable<runtime::Shared<Socket>> ChannelManager::named_channel(std::string_view program_id) const {
    auto table = co_await managed_channels_->lock();
    auto found = table->find(program_channel_name(program_id));
    co_return found == table->end() ? nullptr : found->second;
}

net::awaitable<Result<runtime::Shared<Socket>, ChannelProviderErr>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<LogFrame> frames) {
    auto channel = co_await lock_program_socket(*this, program_id);
    // The stored position is left to the tail, which moves it only past delivered batches.
    if (!channel) co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)});
    // From the connection's own thread: one crossing there and back per batch, not per frame.
    auto& stream = channel->held->stream;
    auto outcome = co_await runtime::run_on(stream.executor(), send_in_chunks(stream, frames, settings_));
    log::debug(TARGET, "Sent {} logs for batching.", frames.size());
    if (outcome.failed_at) {
        co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::CannotSendMsgErr, std::move(outcome.error)});
    }
    co_return std::move(channel->socket);
}

net::awaitable<runtime::Shared<Socket>> ChannelManager::program_socket(std::string program_id) {
    auto channel = co_await lock_program_socket(*this, program_id);
    co_return channel ? std::move(channel->socket) : nullptr;
}

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::send_program_log(std::string program_id,
                                                                                 std::string line_text,
                                                                                 std::string line_time) {
    std::optional<std::string> failure;
    {
        auto channel = co_await lock_program_socket(*this, program_id);
        if (!channel) {
            program_logs::update_log_position(settings_.log_positions_dir, program_id, line_time);
            co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)});
        }
        auto frame = program_logs::make_log_frame(line_text, line_time);
        if (!frame) {
            failure = frame.error();
        } else if (auto sent = co_await channel->held->stream.send_text(frame->text); !sent) {
            failure = sent.error();
        }
        log::debug(TARGET, "sent PROGRAM_LOG: {} with the timestamp: {}", log::escaped(line_text),
                   log::escaped(line_time));
    }
    if (failure) {
        program_logs::update_log_position(settings_.log_positions_dir, program_id, line_time);
        co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::CannotSendMsgErr, std::move(*failure)});
    }
    co_return Result<void, ChannelProviderErr>{};
}

}  // namespace tolvik::channel_manager::manager
