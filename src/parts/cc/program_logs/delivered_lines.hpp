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

// How many delivered lines carried each recent time, wherever they fell: in another batch,
// or in those of the earlier tails this one went on after. The engine stamps the pieces of
// a line longer than its chunks alike, and two lines on a board with a coarse clock; it
// stamps standard output and standard error apart, so a line can carry a time that a batch
// before had.
//
// A program may print thousands of lines a second, so only the times near the last
// delivered line's are kept, and only so many of them. A time forgotten costs a resend and
// never a line: its count starts again short, and the restarted tail, which passes over
// that many lines at the last line's time, stops at an earlier one and sends again what
// came after it. A count too high would make it pass over lines that never went out.
class DeliveredTimes {
public:
    // Times further than this from the last delivered line's, on either side, are forgotten:
    // stamps run out of order by far less (a restarted tail reads the same minute back),
    // and after a clock stepped back further the old times would only take the new ones'
    // room.
    static constexpr std::chrono::seconds SPAN{60};
    // Beyond this many times the oldest are forgotten.
    static constexpr std::size_t MAX_TIMES = 1024;

    // One more line delivered at `time`.
    void add(const rfc3339::Instant& time);
    // How many of the lines delivered carried `time`, as far as it is remembered.
    std::size_t count(const rfc3339::Instant& time) const;
    // Forgets the times too far from the last delivered line's, and the oldest beyond the cap.
    void forget_far_from(const rfc3339::Instant& last);

private:
    struct AtTime {
        rfc3339::Instant time;
        std::size_t lines = 0;
    };
    // In the order of their times.
    std::vector<AtTime> counts_;
};

// A delivered line, and how many of the lines delivered up to it carry exactly its time.
struct LastDelivered {
    rfc3339::Instant time;
    std::string line_time;
    std::size_t at_time = 0;
    // The counts of the times near it, for the lines delivered after it.
    DeliveredTimes recent{};

    // The last of `frames`, delivered right after `before`.
    static std::optional<LastDelivered> after(std::optional<LastDelivered> before,
                                              const std::vector<channel_manager::manager::LogFrame>& frames);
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
    bool delivered(const std::vector<channel_manager::manager::LogFrame>& frames, const ChannelEntry& channel,
                   bool position_moves);

private:
    using Record = runtime::FairMutex<std::optional<RememberedLine>>;
    Delivery(runtime::Shared<std::optional<RememberedLine>> record, Record::Guard guard)
        : record_(std::move(record)), guard_(std::move(guard)) {}

    runtime::Shared<std::optional<RememberedLine>> record_;
    Record::Guard guard_;
    bool frozen_ = false;
    // The connection this tail's batches went out on, and whether one went out on another.
    std::optional<ChannelEntry> went_out_on_;
    bool switched_ = false;
    std::optional<LastDelivered> last_;
};

// Whether two entries are the same connection of the table; an empty one is none.
bool same_channel(const ChannelEntry& a, const ChannelEntry& b);

}  // namespace tolvik::parts::cc::program_logs
