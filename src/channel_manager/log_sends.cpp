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

}  // namespace

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<LogFrame> frames) {
    std::vector<std::string> names;
    {
        auto table = co_await managed_channels_->lock();
        for (const auto& entry : *table) names.push_back(entry.first);
    }
    bool matched = false;
    BatchOutcome outcome;
    for (const auto& name : names) {
        runtime::Shared<Socket> socket;
        {
            auto table = co_await managed_channels_->lock();
            auto found = table->find(name);
            if (found == table->end()) continue;
            socket = found->second;
        }
        auto held = co_await socket->lock();
        if (held->program_id != program_id) continue;
        matched = true;
        // From the connection's own thread: one crossing there and back per batch, not per frame.
        outcome = co_await runtime::run_on(held->stream.executor(), send_in_chunks(held->stream, frames, settings_));
        log::debug(TARGET, "Sent {} logs for batching.", frames.size());
        break;
    }
    // The stored position is left to the tail, which moves it only past delivered batches.
    if (!matched) co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)});
    if (outcome.failed_at) {
        co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::CannotSendMsgErr, std::move(outcome.error)});
    }
    co_return Result<void, ChannelProviderErr>{};
}

net::awaitable<Result<void, ChannelProviderErr>> ChannelManager::send_program_log(std::string program_id,
                                                                                 std::string line_text,
                                                                                 std::string line_time) {
    // The table stays locked until the line has been written.
    auto table = co_await managed_channels_->lock();
    std::vector<runtime::Shared<Socket>> sockets;
    for (const auto& entry : *table) sockets.push_back(entry.second);
    bool matched = false;
    std::optional<std::string> failure;
    for (const auto& socket : sockets) {
        auto held = co_await socket->lock();
        if (held->program_id != program_id) continue;
        matched = true;
        auto frame = program_logs::make_log_frame(line_text, line_time);
        if (!frame) {
            failure = frame.error();
        } else if (auto sent = co_await held->stream.send_text(frame->text); !sent) {
            failure = sent.error();
        }
        log::debug(TARGET, "sent PROGRAM_LOG: {} with the timestamp: {}", log::escaped(line_text),
                   log::escaped(line_time));
        break;
    }
    if (!matched) {
        program_logs::update_log_position(settings_.log_positions_dir, program_id, line_time);
        co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)});
    }
    if (failure) {
        program_logs::update_log_position(settings_.log_positions_dir, program_id, line_time);
        co_return fail(ChannelProviderErr{ChannelProviderErr::Kind::CannotSendMsgErr, std::move(*failure)});
    }
    co_return Result<void, ChannelProviderErr>{};
}

}  // namespace tolvik::channel_manager::manager
