#pragma once
// The managed-channel table: one open web socket per channel the cloud grants, shared by
// the three channel tasks (keep-alive, channel update, message processing), the log sends
// and the deployment.
//
// Lock order, outermost first: the manager's own mutex, then the table or one Socket. The
// manager's mutex and the table are held only for moments (to copy the manager's handles;
// to find, add or remove entries), never while a Socket, a peer or a pause is waited for:
// every program shares them. program_logs_current is taken last, alone, and only to write it.

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "parts/constants.hpp"
#include "platform/result.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvik::channel_manager::manager {

using api_response::ChannelGrant;
using sockets::Socket;

// Where channel grants come from.
class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    // The grants in reply order (possibly none), or nothing when they could not be fetched;
    // the reason is logged by the provider.
    virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

struct ChannelProviderErr {
    enum class Kind {
        WebSocketConnErr,
        UnknownWebSocketTypeReturned,
        CannotSendMsgErr,
        NoChannelFound,
        NoGrants,
        TimeoutErr,
        NoAcknowledgmentErr,
        SocketErr,
    };
    Kind kind;
    std::string text;

    // "WebSocket connection failed: <text>" and the like.
    std::string display() const;
    // The variant's name and its text as a quoted, escaped string: NoGrants("No channel grants found.")
    std::string debug() const;
};

using ChannelTable = runtime::Shared<std::unordered_map<std::string, runtime::Shared<Socket>>>;

// The table's entries as it holds them at one moment. The channel tasks go over these
// rather than over the table, which they hold only to copy it, so that the waits on one
// channel never keep anybody else from the table.
using ChannelEntries = std::vector<std::pair<std::string, runtime::Shared<Socket>>>;
boost::asio::awaitable<ChannelEntries> entries_of(const ChannelTable& managed_channels);

inline constexpr std::string_view PROGRAM_LOG_CHANNEL_TYPE = "program-log-channel";
inline constexpr std::string_view PROGRAM_LOG_CHANNEL_PREFIX = "program-log-channel-";

// The periods of the channel tasks and the sends, and where log positions are kept.
struct ChannelSettings {
    std::filesystem::path log_positions_dir{parts::constants::LOG_POSITIONS_DIR};
    // Keep-alive: the pause before each pass, and the pause after a ping sent while the
    // previous one is still unanswered.
    std::chrono::milliseconds keep_alive_pause{3000};
    std::chrono::milliseconds unanswered_ping_pause{2000};
    // Channel update: the refresh period.
    std::chrono::milliseconds update_period{5000};
    // Message processing: the pause before each pass, and the wait for a frame per channel.
    std::chrono::milliseconds read_pass_pause{5};
    std::chrono::milliseconds read_wait{20};
    // Log sends: frames go out in chunks with a pause after each, and every batch or line
    // handed to a present channel is followed by a pause that lets other senders in.
    std::size_t chunk_size = 100;
    std::chrono::milliseconds chunk_pause{10};
    std::chrono::milliseconds batch_pause{500};
    std::chrono::milliseconds line_pause{500};
};

// One PROGRAM_LOG frame of a batch, with the time of the line it carries, so that a batch
// that cannot be delivered can record where its undelivered part begins.
struct LogFrame {
    std::string text;
    std::string line_time;
};

class ChannelManager {
public:
    ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, ChannelSettings settings = {});

    // Fetches the grants and opens a channel for each, in order; the first failure ends it.
    // Only when every grant was added are the three channel tasks started; on a failure the
    // channels it opened are let go, since no task would ever read them.
    boost::asio::awaitable<Result<void, ChannelProviderErr>> initialize(runtime::Shared<bool> program_logs_current);

    // Adds the granted channels whose names the table does not hold yet; removes nothing.
    boost::asio::awaitable<Result<void, ChannelProviderErr>> update_managed_channels(
        runtime::Shared<bool> program_logs_current);

    // Opens the grant's channel and enters it under its name, replacing an entry of that
    // name; the table is locked only to enter it, once the connection is open.
    boost::asio::awaitable<Result<void, ChannelProviderErr>> add_managed_channel(
        ChannelGrant grant, runtime::Shared<bool> program_logs_current);

    static boost::asio::awaitable<Result<platform::WebSocketConnection, ChannelProviderErr>> get_web_socket(
        std::string url);

    // Sends the frames, in chunks, on the program's channel: the entry named after it when
    // that carries it, else another that does. Gives the Socket the frames went out on.
    boost::asio::awaitable<Result<runtime::Shared<Socket>, ChannelProviderErr>> send_program_batch_logs(
        std::string program_id, std::vector<LogFrame> frames);

    // The entry named after the program's channel, whichever program it carries; none when
    // the table has no such name.
    boost::asio::awaitable<runtime::Shared<Socket>> named_channel(std::string_view program_id) const;

    // The Socket a send for the program would go out on now; none when no entry carries it.
    boost::asio::awaitable<runtime::Shared<Socket>> program_socket(std::string program_id);

    // Sends one line on the program's channel, found as for a batch.
    boost::asio::awaitable<Result<void, ChannelProviderErr>> send_program_log(std::string program_id,
                                                                             std::string line_text,
                                                                             std::string line_time);

    // The three channel tasks, detached; each returns at once.
    static void handle_keep_alives(boost::asio::any_io_executor executor, ChannelTable managed_channels,
                                   ChannelSettings settings);
    static void handle_channels(boost::asio::any_io_executor executor, runtime::Shared<ChannelManager> manager,
                                runtime::Shared<bool> program_logs_current);
    static void handle_message_processing(boost::asio::any_io_executor executor, ChannelTable managed_channels,
                                          ChannelSettings settings);

    const ChannelTable& managed_channels() const { return managed_channels_; }
    const ChannelSettings& settings() const { return settings_; }

private:
    std::shared_ptr<ChannelApiProvider> api_provider_;
    ChannelTable managed_channels_;
    ChannelSettings settings_;
};

// The manager's handles, for work that takes longer than a moment (a refresh, a send): a
// copy works on the same provider and table, whose entries have locks of their own, and
// the shared mutex is held only while it is made, so that nobody holds up another program's
// lines through it.
boost::asio::awaitable<ChannelManager> copy_of(const runtime::Shared<ChannelManager>& manager);

// The channel name of a program's log channel.
std::string program_channel_name(std::string_view program_id);

}  // namespace tolvik::channel_manager::manager
