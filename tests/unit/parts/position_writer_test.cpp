/*
 * Checks that the writer hands positions to a write function on a background job, and keeps them
 * readable through pending until that write ends. A fake disk blocks each write until the test
 * opens it. That lets saves made meanwhile be seen queued, merged and reported. Each test saves,
 * then waits with wait_until_written before checking what reached the disk.
 */
#include "parts/cc/program_logs/position_writer.hpp"

#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/log.hpp"
#include "runtime/run_blocking.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvik::Result;
using tolvik::parts::cc::program_logs::LogPositions;
using tolvik::parts::cc::program_logs::PositionWriter;
using Clock = std::chrono::steady_clock;

// The number goes in as the counter's stamp so the fake disk can record which save a write
// carried.
LogPositions with_counter(int counter) {
    LogPositions positions;
    positions.last_position["counter"] = {std::to_string(counter)};
    return positions;
}

// A disk whose writes wait until the test lets them through, and that keeps what it got.
class SlowDisk {
public:
    // Records the start and wakes wait_for_start before blocking, so a test can know a write is in
    // flight while it is still held.
    Result<void> write(const std::string& program_id, const LogPositions& positions) {
        std::unique_lock lock(mutex_);
        started_.push_back(program_id);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        written_.emplace_back(program_id, *positions.get_timestamp("counter"));
        // The write is recorded even when it then fails.
        return failing_ ? Result<void>(tolvik::fail("the card is full")) : Result<void>();
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void fail_writes() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }
    // Bounded at five seconds so a writer that never starts a write fails the test instead of
    // hanging it.
    bool wait_for_start(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_.size() >= count; });
    }
    std::vector<std::pair<std::string, std::string>> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool failing_ = false;
    std::vector<std::string> started_;
    std::vector<std::pair<std::string, std::string>> written_;
};

class PositionWriterTest : public ::testing::Test {
protected:
    void SetUp() override { tolvik::log::init(tolvik::log::Level::Trace, {}); }
    // Opens the disk so no job stays blocked, then waits so that no job still calls into disk once
    // the fixture is destroyed.
    void TearDown() override {
        disk.open();
        writer.wait_until_written();
    }

    SlowDisk disk;
    // The directory argument is ignored; jobs run on the blocking pool, so save never waits on the
    // disk itself.
    PositionWriter writer{[this](const fs::path&, const std::string& program_id,
                                 const LogPositions& positions) { return disk.write(program_id, positions); },
                          [](std::function<void()> job) {
                              boost::asio::post(tolvik::runtime::blocking_pool(), std::move(job));
                          }};
    fs::path dir = "/positions";
};

TEST_F(PositionWriterTest, ASaveReturnsAtOnceAndLoadsSeeItUntilItIsOnTheDisk) {
    auto before = Clock::now();
    writer.save(dir, "p1", with_counter(1));
    ASSERT_TRUE(disk.wait_for_start(1));
    writer.save(dir, "p1", with_counter(2));
    EXPECT_LT(Clock::now() - before, 1s);  // the disk holds the first write until opened

    auto pending = writer.pending(dir, "p1");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->get_timestamp("counter"), "2");
    // Another spelling of the same directory names the same file.
    EXPECT_TRUE(writer.pending("/positions/../positions/", "p1"));
    EXPECT_FALSE(writer.pending(dir, "p2"));

    disk.open();
    writer.wait_until_written();
    EXPECT_FALSE(writer.pending(dir, "p1"));
}

TEST_F(PositionWriterTest, SavesDuringOneSlowWriteEndInOneMoreWriteOfTheNewestPerFile) {
    writer.save(dir, "p1", with_counter(0));
    ASSERT_TRUE(disk.wait_for_start(1));
    for (int i = 1; i <= 200; ++i) {
        writer.save(dir, "p1", with_counter(i));
        if (i % 2 == 0) writer.save(dir, "p2", with_counter(i));
    }
    disk.open();
    writer.wait_until_written();

    using Write = std::pair<std::string, std::string>;
    // The first write was in flight while 200 saves to p1 and 100 to p2 came in; they end in one
    // write each, carrying the last counter, 200.
    EXPECT_EQ(disk.written(), (std::vector<Write>{{"p1", "0"}, {"p2", "200"}, {"p1", "200"}}));
    EXPECT_FALSE(writer.pending(dir, "p1"));
    EXPECT_FALSE(writer.pending(dir, "p2"));
}

TEST_F(PositionWriterTest, AFailedWriteIsLoggedAndLoadsGoBackToTheDisk) {
    tolvik::log::Capture capture;
    disk.fail_writes();
    disk.open();
    // The id holds a newline, which the logged message shows escaped as a backslash and n.
    writer.save(dir, "p\n1", with_counter(7));
    writer.wait_until_written();
    EXPECT_TRUE(capture.contains("DEBUG: Error saving log positions for program p\\n1: the card is full"));
    EXPECT_FALSE(writer.pending(dir, "p\n1"));
}

}  // namespace
