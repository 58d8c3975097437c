#include "parts/cc/program_logs/delivered_lines.hpp"
#include "runtime/sleep.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace net = boost::asio;
namespace program_logs = tolvik::parts::cc::program_logs;
using program_logs::ChannelEntry;
using program_logs::Delivery;
using tolvik::channel_manager::manager::LogFrame;
using tolvik::channel_manager::sockets::Socket;
using tolvik::test::run_async;

namespace {

// A batch whose lines carry these times, "2030-01-01T00:00:0{second}Z" each.
std::vector<LogFrame> batch(std::initializer_list<int> seconds) {
    std::vector<LogFrame> frames;
    for (int second : seconds) frames.push_back({"frame", "2030-01-01T00:00:0" + std::to_string(second) + "Z"});
    return frames;
}

// A stand-in for a table entry: only its identity counts here.
std::shared_ptr<tolvik::runtime::FairMutex<Socket>> table_entry() { return {std::make_shared<int>(0), nullptr}; }

tolvik::rfc3339::Instant rfc3339_second(int second) {
    return *tolvik::rfc3339::parse_instant("2030-01-01T00:00:0" + std::to_string(second) + "Z");
}

std::pair<std::string, std::size_t> seen(const std::optional<program_logs::LastDelivered>& line) {
    if (!line) return {"none", 0};
    return {line->line_time, line->at_time};
}

// A claim run to its end; held in an optional, since a spawned task's result must have a
// default value.
Delivery claim_in(const std::filesystem::path& store, const std::string& program_id) {
    auto claimed = run_async([](std::filesystem::path store, std::string id) -> net::awaitable<std::optional<Delivery>> {
        co_return co_await Delivery::claim(store, id);
    }(store, program_id));
    return std::move(*claimed);
}

net::awaitable<bool> claim_or_nothing(std::filesystem::path store) {
    (void)co_await Delivery::claim(store, "p1");
    co_return true;
}

class DeliveredLines : public ::testing::Test {
protected:
    Delivery claim(const std::string& program_id = "p1") { return claim_in(dir.path(), program_id); }
    std::pair<std::string, std::size_t> remembered(const Delivery& delivery) {
        if (!delivery.remembered()) return {"none", 0};
        return seen(delivery.remembered()->written);
    }

    tolvik::test::TempDir dir;
    std::shared_ptr<tolvik::runtime::FairMutex<Socket>> channel = table_entry();
};

// The line written on the connection moves with every batch that went out, whether or not
// the stored position may move (refresh_tailing); the position's line moves only with the
// position. Neither moves once a batch of the tail did not go out. The tail's own last line
// moves with every delivered batch.
TEST_F(DeliveredLines, TheWrittenLineMovesWithEveryBatchThePositionLineOnlyWithThePosition) {
    auto delivery = claim();
    EXPECT_TRUE(delivery.delivered(batch({5}), 1, channel, true));
    auto at_five = delivery.remembered()->position_line;
    ASSERT_TRUE(at_five);

    // refresh_tailing set: the tail still asks for the position's move, which declines.
    EXPECT_TRUE(delivery.delivered(batch({5, 6}), 1, channel, false));
    EXPECT_EQ(remembered(delivery), std::make_pair(std::string("2030-01-01T00:00:06Z"), std::size_t{1}));
    EXPECT_EQ(delivery.remembered()->position_line, at_five);

    // Cleared again: both move on.
    EXPECT_TRUE(delivery.delivered(batch({7}), 1, channel, true));
    EXPECT_EQ(remembered(delivery), std::make_pair(std::string("2030-01-01T00:00:07Z"), std::size_t{1}));
    EXPECT_GT(delivery.remembered()->position_line, at_five);
    auto at_seven = delivery.remembered()->position_line;

    delivery.failed();
    EXPECT_FALSE(delivery.delivered(batch({8}), 1, channel, true));
    EXPECT_EQ(remembered(delivery), std::make_pair(std::string("2030-01-01T00:00:07Z"), std::size_t{1}));
    EXPECT_EQ(delivery.remembered()->position_line, at_seven);
    EXPECT_EQ(seen(delivery.last()), std::make_pair(std::string("2030-01-01T00:00:08Z"), std::size_t{1}));
}

// Batches of one tail that move from one connection to another: what the first one took
// may have been lost with it, so the line written on the new one is not a line with nothing
// missing before it. The record keeps the old connection's line, which the next tail finds
// is not the channel's any more, and so goes back from the position's line.
TEST_F(DeliveredLines, ABatchOnAnotherConnectionLeavesTheWrittenLineOnTheFirst) {
    auto delivery = claim();
    EXPECT_TRUE(delivery.delivered(batch({1}), 1, channel, true));
    auto replacement = table_entry();
    EXPECT_TRUE(delivery.delivered(batch({2}), 1, replacement, true));
    EXPECT_EQ(remembered(delivery), std::make_pair(std::string("2030-01-01T00:00:01Z"), std::size_t{1}));
    EXPECT_TRUE(program_logs::same_channel(delivery.remembered()->channel, channel));
    EXPECT_GT(delivery.remembered()->position_line, rfc3339_second(1));
    EXPECT_TRUE(delivery.delivered(batch({3}), 1, replacement, true));
    EXPECT_EQ(remembered(delivery), std::make_pair(std::string("2030-01-01T00:00:01Z"), std::size_t{1}));
    EXPECT_EQ(seen(delivery.last()), std::make_pair(std::string("2030-01-01T00:00:03Z"), std::size_t{1}));
}

// A tail that went on after the remembered line on the same connection, whose next batch
// goes out on another one.
TEST_F(DeliveredLines, ATailThatWentOnAfterTheRememberedLineKeepsItWhenItsConnectionChanges) {
    { claim().delivered(batch({4}), 1, channel, true); }
    auto next = claim();
    next.go_on_after_remembered();
    auto replacement = table_entry();
    EXPECT_TRUE(next.delivered(batch({5}), 1, replacement, true));
    EXPECT_EQ(remembered(next), std::make_pair(std::string("2030-01-01T00:00:04Z"), std::size_t{1}));
    EXPECT_TRUE(program_logs::same_channel(next.remembered()->channel, channel));
}

// A later tail of the program finds the line and the connection it went out on, and goes
// on from it; it gets the record only once the earlier tail is gone.
TEST_F(DeliveredLines, ALaterTailTakesOverTheLineOnceTheEarlierOneIsGone) {
    {
        auto first = claim();
        EXPECT_FALSE(first.remembered());
        first.delivered(batch({6, 7}), 1, channel, true);

        auto waited = run_async([this]() -> net::awaitable<bool> {
            auto outcome = co_await (claim_or_nothing(dir.path()) || tolvik::runtime::sleep_for(100ms));
            co_return outcome.index() == 0;
        }());
        EXPECT_FALSE(waited) << "a second tail got the record while the first held it";
        EXPECT_FALSE(claim("p2").remembered());
        tolvik::test::TempDir other_store;
        EXPECT_FALSE(claim_in(other_store.path(), "p1").remembered());
    }
    auto second = claim();
    ASSERT_TRUE(second.remembered());
    EXPECT_TRUE(program_logs::same_channel(second.remembered()->channel, channel));
    EXPECT_FALSE(second.last());
    second.go_on_after_remembered();
    EXPECT_EQ(seen(second.last()), std::make_pair(std::string("2030-01-01T00:00:07Z"), std::size_t{1}));
    second.delivered(batch({8}), 2, channel, true);
    EXPECT_EQ(remembered(second), std::make_pair(std::string("2030-01-01T00:00:08Z"), std::size_t{2}));
}

// Where a tail goes on: after the remembered line while its connection is the channel;
// otherwise a minute before the position's line, or from the stored position when that
// has not moved since the agent started.
TEST_F(DeliveredLines, ATailGoesOnAfterTheRememberedLineOnlyOnItsConnection) {
    {
        auto first = claim();
        first.start_on(channel);
        EXPECT_FALSE(first.last());
        EXPECT_FALSE(first.overlap_point());
        first.delivered(batch({5}), 2, channel, true);
    }
    {
        auto same = claim();
        same.start_on(channel);
        EXPECT_EQ(seen(same.last()), std::make_pair(std::string("2030-01-01T00:00:05Z"), std::size_t{2}));
        EXPECT_FALSE(same.overlap_point());
    }
    {
        auto other = claim();
        other.start_on(table_entry());
        EXPECT_FALSE(other.last());
        EXPECT_EQ(other.overlap_point(), std::to_string(rfc3339_second(5).microseconds_since_epoch() - 60'000'000));
    }
    {
        auto without_position = claim("p2");
        without_position.delivered(batch({5}), 1, channel, false);
    }
    auto without_position = claim("p2");
    without_position.start_on(table_entry());
    EXPECT_FALSE(without_position.last());
    EXPECT_FALSE(without_position.overlap_point());
}

TEST(SameChannel, OnlyTheLiveEntryItselfIsTheSameConnection) {
    auto entry = table_entry();
    auto replacement = table_entry();
    ChannelEntry weak = entry;
    EXPECT_TRUE(program_logs::same_channel(weak, entry));
    EXPECT_FALSE(program_logs::same_channel(weak, replacement));
    EXPECT_FALSE(program_logs::same_channel(weak, ChannelEntry{}));
    EXPECT_FALSE(program_logs::same_channel(ChannelEntry{}, ChannelEntry{}));
    entry.reset();
    EXPECT_FALSE(program_logs::same_channel(weak, weak));
}

}  // namespace
