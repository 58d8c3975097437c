#pragma once
// The last log line this process delivered for each program, kept beyond the tail that
// delivered it. The pipeline is restarted for every deployment and every new channel; a
// tail that starts then goes on right after the line last written on its program's
// channel, when that connection is still the channel: what was written on it has arrived,
// or the connection breaks and is replaced. That holds whether or not the channel answers
// its keep-alives in time. On another connection the frames written last may be lost, so
// the tail goes back a minute before the line the stored position last moved to, as from
// the stored position itself, which serves only the first tail after the agent started.
// Once a batch of a tail did not go out, neither line moves for the rest of that tail, so
// that the next tail sends the batch again.
//
// One tail of a program holds its record at a time: the tail of a stopped pipeline is
// gone before the next one for the same program reads where to go on.

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_sends.hpp"
#include "platform/rfc3339.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_logs {

// A delivered line, and its place among the log's lines that carry exactly its time
// (stream_places.hpp): how many lines of the log up to it, itself included, have that time.
// Never more than the true place: a tail that goes on after the line passes over that many
// lines at its time, and one too many would pass over a line that never went out.
struct LastDelivered {
    rfc3339::Instant time;
    std::string line_time;
    std::size_t at_time = 0;

    // `line`, the last of a delivered batch, whose place in its stream was `at_time`.
    static std::optional<LastDelivered> of(const channel_manager::manager::LogFrame& line, std::size_t at_time);
};

// What the process remembers of a program.
struct RememberedLine {
    // The last line written on `channel`, with nothing missing before it.
    LastDelivered written;
    ChannelEntry channel;
    // The time of the line the stored position last moved to (while refresh_tailing was
    // clear); nothing when it has not moved since the agent started.
    std::optional<rfc3339::Instant> position_line;
};

// One tail's deliveries, and its hold on its program's remembered line.
class Delivery {
public:
    // Waits until no other tail of the program holds the record. Programs are told apart
    // by their positions directory too: each directory is a store of its own.
    static boost::asio::awaitable<Delivery> claim(const std::filesystem::path& positions_dir,
                                                  const std::string& program_id);

    // What an earlier tail of this process left; nothing before the program's first
    // delivery since the agent started.
    const std::optional<RememberedLine>& remembered() const { return *guard_; }

    // Where the tail goes on, for the connection that is the program's channel now: right
    // after the remembered line while the connection that got it is still the channel;
    // otherwise from a minute before the line the stored position last moved to (its
    // overlap point), or, when that has not moved since the agent started, from the
    // stored position itself.
    void start_on(const ChannelEntry& channel);
    // The resume point that start_on() chose when the tail does not go on after a line.
    const std::optional<std::string>& overlap_point() const { return overlap_point_; }

    // The last line this tail delivered, or the remembered line it goes on after.
    const std::optional<LastDelivered>& last() const { return last_; }
    void go_on_after_remembered() {
        last_ = remembered()->written;
        went_out_on_ = remembered()->channel;
    }

    // A batch did not go out: from here on nothing this tail delivers moves the stored
    // position or the remembered lines, so that the next tail sends the batch again.
    void failed() { frozen_ = true; }

    // A whole batch went out on `channel`: the line written there moves on, unless an
    // earlier batch of this tail went out on another connection, which may have lost it.
    // `position_moves` tells whether the stored position may move now (refresh_tailing is
    // not set); the position's line moves with it. True when the tail is to move the stored
    // position.
    // `last_at_time` is the place of the batch's last line in its stream.
    bool delivered(const std::vector<channel_manager::manager::LogFrame>& frames, std::size_t last_at_time,
                   const ChannelEntry& channel, bool position_moves);

    // A batch's send is over: `channel` is the connection the whole batch went out on, or
    // nothing when a frame did not. Moves this tail's lines, and the stored position while
    // refresh_tailing is clear, under the position file's lock.
    void sent(const std::vector<channel_manager::manager::LogFrame>& frames, std::size_t last_at_time,
              const std::optional<ChannelEntry>& channel);

private:
    using Record = runtime::FairMutex<std::optional<RememberedLine>>;
    Delivery(std::filesystem::path positions_dir, std::string program_id,
             runtime::Shared<std::optional<RememberedLine>> record, Record::Guard guard)
        : positions_dir_(std::move(positions_dir)),
          program_id_(std::move(program_id)),
          record_(std::move(record)),
          guard_(std::move(guard)) {}

    std::filesystem::path positions_dir_;
    std::string program_id_;
    runtime::Shared<std::optional<RememberedLine>> record_;
    Record::Guard guard_;
    std::optional<std::string> overlap_point_;
    bool frozen_ = false;
    // The connection this tail's batches went out on, and whether one went out on another.
    std::optional<ChannelEntry> went_out_on_;
    bool switched_ = false;
    std::optional<LastDelivered> last_;
};

// Whether two entries are the same connection of the table; an empty one is none.
bool same_channel(const ChannelEntry& a, const ChannelEntry& b);

}  // namespace tolvik::parts::cc::program_logs
