/*
 * Tests how the tail parses stored positions, batches log lines and moves the stored position.
 * position_seconds turns a microsecond position string into whole seconds. process_logs adds a
 * parsed line to a batch and reports when the batch is due. advance_log_position writes a line's
 * time to the position file unless refresh_tailing is set.
 */
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tail.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace program_logs = tolvik::parts::cc::program_logs;
using program_logs::LogBatch;
using program_logs::position_seconds;
using program_logs::process_logs;

TEST(PositionSeconds, ReadsPlainSignedIntegersAndCutsTowardZero) {
    struct Case {
        std::string_view position;
        std::int64_t seconds;
    };
    // Positions are microseconds: -1500000 is -1.5 s, cut to -1; anything past int64's range,
    // doubled signs, spaces or fractions read as 0.
    for (auto [position, seconds] : std::vector<Case>{
             {"1700000000123456", 1700000000},
             {"+1700000000999999", 1700000000},
             {"-1500000", -1},
             {"999999", 0},
             {"9223372036854775807", 9223372036854},
             {"9223372036854775808", 0},
             {"", 0},
             {"+", 0},
             {"+-5000000", 0},
             {" 5000000", 0},
             {"5000000.5", 0},
             {"abc", 0},
         }) {
        EXPECT_EQ(position_seconds(position), seconds) << position;
    }
}

class ProcessLogs : public ::testing::Test {
protected:
    void SetUp() override { settings.log_positions_dir = dir.path() / "log_positions"; }

    bool take(std::string_view payload, const std::optional<std::string>& resume_point = std::nullopt) {
        return process_logs(payload, resume_point, batch, settings);
    }

    std::optional<std::string> stored() {
        auto positions = program_logs::LogPositions::load(settings.log_positions_dir, "p1");
        return positions ? positions->get_timestamp("p1") : std::nullopt;
    }

    tolvik::test::TempDir dir;
    program_logs::TailSettings settings;
    LogBatch batch;
};

TEST_F(ProcessLogs, BatchIsDueAtAHundredFramesOrAFlushPeriodAfterTheLastHandOver) {
    // The first 99 lines leave the batch not due; the hundredth makes it due.
    for (int i = 0; i < 99; ++i) EXPECT_FALSE(take("2030-01-01T00:00:00Z line\n"));
    EXPECT_TRUE(take("2030-01-01T00:00:00Z line\n"));
    EXPECT_EQ(batch.frames.size(), 100u);

    // After a quiet spell the first line goes alone.
    LogBatch quiet{{}, std::chrono::steady_clock::now() - settings.flush_period};
    EXPECT_TRUE(process_logs("2030-01-01T00:00:00Z line\n", std::nullopt, quiet, settings));
    EXPECT_EQ(quiet.frames.size(), 1u);
}

TEST_F(ProcessLogs, DroppedLinesLeaveBatchAndPositionAlone) {
    for (std::string_view dropped : {"2030-01-01T00:00:00Z", "not-a-time text", ""}) {
        EXPECT_FALSE(take(dropped)) << dropped;
    }
    // The resume point is 1600000000 s, later than this 2020 stamp, so the line is dropped.
    EXPECT_FALSE(take("2020-01-01T00:00:00Z before the resume point", "1600000000000000"));
    EXPECT_TRUE(batch.frames.empty());
    EXPECT_EQ(stored(), std::nullopt);
}

// A batched line leaves the file alone: the tail stores a position once per batch its
// channel got, and only while refresh_tailing is clear.
TEST_F(ProcessLogs, PositionMovesPerDeliveredBatchOnlyWhileRefreshTailingIsClear) {
    take("2030-01-01T00:01:00Z batched\n");
    EXPECT_EQ(stored(), std::nullopt);

    program_logs::LogPositions raised;
    raised.refresh_tailing = true;
    ASSERT_TRUE(raised.save(settings.log_positions_dir, "p1").ok());
    // With refresh_tailing saved as set, the advance leaves the file's p1 entry empty.
    program_logs::advance_log_position(settings.log_positions_dir, "p1", "2030-01-01T00:01:00Z");
    EXPECT_EQ(stored(), std::nullopt);

    ASSERT_TRUE(program_logs::LogPositions().save(settings.log_positions_dir, "p1").ok());
    // Stored as the line's microseconds less a minute, the half microsecond cut: 1893456060000001
    // minus 60000000 gives 1893456000000001.
    program_logs::advance_log_position(settings.log_positions_dir, "p1", "2030-01-01T00:01:00.0000015Z");
    EXPECT_EQ(stored(), "1893456000000001");
}
