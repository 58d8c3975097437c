/*
 * Tests LogPositions, the per-program JSON file that holds, for each key, the timestamp of the
 * last log line read, plus a refresh_tailing flag. load reads or creates <dir>/<id>.json, and save
 * writes it in compact form with fixed modes. update_log_position stores a line's time less one
 * minute in microseconds, and lock_log_positions serialises a load-change-save sequence. A load
 * that creates the file leaves the write to position_writer, so checks wait on it before reading;
 * readers without the lock must still never see a torn file.
 */
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/position_writer.hpp"
#include "parts/program_id.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvik::parts::cc::program_logs::is_log_after_last_timestamp;
using tolvik::parts::cc::program_logs::lock_log_positions;
using tolvik::parts::cc::program_logs::LogPositions;
using tolvik::parts::cc::program_logs::position_writer;
using tolvik::parts::cc::program_logs::update_log_position;
using tolvik::test::read_file;
using tolvik::test::TempDir;

// The exact bytes a load writes when no file exists: no positions and refresh_tailing false.
constexpr std::string_view FRESH = R"({"last_position":{},"refresh_tailing":false})";

// Masks to the permission bits, including setuid, setgid and sticky, so the result compares
// directly with octal modes such as 0640.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Lists every entry under dir as a relative path, sorted so the comparison does not depend on
// iteration order; a leftover temporary file would show up here.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class LogPositionsTest : public ::testing::Test {
protected:
    // Trace lets the DEBUG records that later tests look for through a Capture pass the log
    // filter.
    void SetUp() override { tolvik::log::init(tolvik::log::Level::Trace, {}); }
    // A save still written behind would otherwise meet the temporary directory gone, or the
    // process ending under it.
    void TearDown() override { position_writer().wait_until_written(); }

    TempDir tmp;
    // Two levels below the temporary directory, so load has to create parents that do not exist
    // yet.
    fs::path dir = tmp.path() / "programs" / "log_positions";
};

TEST_F(LogPositionsTest, LoadingWithoutAFileCreatesTheDirectoryAndAFreshFile) {
    ::umask(022);
    auto positions = LogPositions::load(dir, "p1");
    ASSERT_TRUE(positions.ok()) << positions.error();
    EXPECT_TRUE(positions->last_position.empty());
    EXPECT_FALSE(positions->refresh_tailing);
    // The fresh file is written behind the load, so the write is awaited before the file is read.
    position_writer().wait_until_written();
    EXPECT_EQ(read_file(dir / "p1.json"), FRESH);
    EXPECT_EQ(mode_of(dir), 0750u);
    EXPECT_EQ(mode_of(dir / "p1.json"), 0640u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0755u);  // parents keep the process's default
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"programs", "programs/log_positions",
                                                              "programs/log_positions/p1.json"}));
}

TEST_F(LogPositionsTest, SavingWritesTheCompactFormatAndResetsOnlyTheFileMode) {
    fs::create_directories(dir);
    // Set before saving, to show that save leaves an existing directory's mode alone.
    fs::permissions(dir, fs::perms(0700));
    tmp.write("programs/log_positions/p1.json", "old");
    fs::permissions(dir / "p1.json", fs::perms(0600));

    LogPositions positions;
    positions.last_position["p1"] = {"1714564800250000"};
    positions.last_position["q\"2"] = {"-1"};
    positions.refresh_tailing = true;
    ASSERT_TRUE(positions.save(dir, "p1").ok());

    // The file is read back at once, with no wait. The quote in q"2 is escaped, each position is
    // an object holding only its timestamp string, and "old" is wholly replaced.
    EXPECT_EQ(read_file(dir / "p1.json"),
              R"({"last_position":{"p1":{"timestamp":"1714564800250000"},"q\"2":{"timestamp":"-1"}},)"
              R"("refresh_tailing":true})");
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "p1.json"), 0640u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"p1.json"});

    auto again = LogPositions::load(dir, "p1");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->get_timestamp("p1"), "1714564800250000");
    EXPECT_EQ(again->get_timestamp("q\"2"), "-1");
    EXPECT_EQ(again->get_timestamp("p3"), std::nullopt);
    EXPECT_TRUE(again->refresh_tailing);
}

TEST_F(LogPositionsTest, LoadingRefusesFilesThatBreakTheFormat) {
    // Refused: a missing field, a numeric timestamp, a position without a timestamp, a string
    // flag, a repeated key, trailing text, a three-element array, a two-value position array and
    // an empty file.
    const char* broken[] = {
        R"({"last_position":{}})",
        R"({"refresh_tailing":false})",
        R"({"last_position":{"p1":{"timestamp":1714564800250000}},"refresh_tailing":false})",
        R"({"last_position":{"p1":{}},"refresh_tailing":false})",
        R"({"last_position":{},"refresh_tailing":"false"})",
        R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})",
        R"({"last_position":{},"refresh_tailing":false}x)",
        R"([{},false,1])",
        R"({"last_position":{"p1":["1","2"]},"refresh_tailing":false})",
        "",
    };
    for (const char* content : broken) {
        SCOPED_TRACE(content);
        tmp.write("programs/log_positions/p1.json", content);
        EXPECT_FALSE(LogPositions::load(dir, "p1").ok());
    }

    // The comma operator writes the file first and then loads it; a one-element array names its
    // length in the error.
    auto wrong_length = (tmp.write("programs/log_positions/p1.json", "[{}]"), LogPositions::load(dir, "p1"));
    EXPECT_NE(wrong_length.error().find("invalid length 1, expected struct LogPositions with 2 elements"),
              std::string::npos)
        << wrong_length.error();
}

TEST_F(LogPositionsTest, LoadingIgnoresUndeclaredKeysWhichTheNextSaveDrops) {
    // The first case adds an unknown top-level key, an unknown key inside a position and
    // surrounding whitespace. The second uses the array form, where the object becomes [positions,
    // flag] and each position a one-element array.
    const std::pair<const char*, const char*> cases[] = {
        {" {\"extra\":[1,{}],\"last_position\":{\"p1\":{\"timestamp\":\"5\",\"x\":1}},\"refresh_tailing\":true}\n", "5"},
        {R"([{"p1":["6"]},true])", "6"},
    };
    for (const auto& [content, timestamp] : cases) {
        SCOPED_TRACE(content);
        tmp.write("programs/log_positions/p1.json", content);
        auto positions = LogPositions::load(dir, "p1");
        ASSERT_TRUE(positions.ok()) << positions.error();
        EXPECT_EQ(positions->get_timestamp("p1"), timestamp);
        EXPECT_TRUE(positions->refresh_tailing);
        // The save rewrites the file in the compact object form, dropping whatever load ignored.
        ASSERT_TRUE(positions->save(dir, "p1").ok());
        EXPECT_EQ(read_file(dir / "p1.json"),
                  std::string(R"({"last_position":{"p1":{"timestamp":")") + timestamp +
                      R"("}},"refresh_tailing":true})");
    }
}

TEST_F(LogPositionsTest, UpdateStoresTheLineTimeLessAMinuteInWholeMicroseconds) {
    // 12:01:00.2500009Z less a minute is 12:00:00.2500009Z; the sub-microsecond digit is cut,
    // leaving 250000 µs, the value noted in the comparison test. The +02:00 form is the same
    // instant. 00:00:59.9999995Z less a minute is half a microsecond before the epoch and becomes
    // -1, so the cut goes to the earlier microsecond, not toward zero.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T12:01:00.2500009Z", "1714564800250000"},
        {"2024-05-01T14:01:00.2500009+02:00", "1714564800250000"},
        {"2024-05-01T12:00:00.5000009Z", "1714564740500000"},
        {"1970-01-01T00:00:59.9999995Z", "-1"},
        {"2300-01-01T00:01:00Z", "10413792000000000"},
    };
    for (const auto& [line_time, stored] : cases) {
        SCOPED_TRACE(line_time);
        // Rewritten every iteration, so each case starts from p1 at 1 and other at 2.
        tmp.write("programs/log_positions/p1.json",
                  R"({"last_position":{"p1":{"timestamp":"1"},"other":{"timestamp":"2"}},"refresh_tailing":true})");
        update_log_position(dir, "p1", line_time);
        auto positions = LogPositions::load(dir, "p1");
        ASSERT_TRUE(positions.ok()) << positions.error();
        EXPECT_EQ(positions->get_timestamp("p1"), stored);
        // Only the updated program's entry changes, and the update clears refresh_tailing.
        EXPECT_EQ(positions->get_timestamp("other"), "2");
        EXPECT_FALSE(positions->refresh_tailing);
    }
}

TEST_F(LogPositionsTest, UpdateWithATimeThatIsNotRfc3339StoresNothing) {
    tolvik::log::Capture capture;
    // The text is not RFC 3339, so update logs at DEBUG and stores nothing, but its load still
    // creates a fresh file for the new id.
    update_log_position(dir, "fresh", "12:00 yesterday");
    EXPECT_TRUE(capture.contains("DEBUG: Failed to parse log timestamp: 12:00 yesterday"));
    position_writer().wait_until_written();
    EXPECT_EQ(read_file(dir / "fresh.json"), FRESH);  // the load still made the file

    const std::string stored = R"({"last_position":{"p1":{"timestamp":"7"}},"refresh_tailing":true})";
    tmp.write("programs/log_positions/p1.json", stored);
    // An empty time fails the same way and leaves an existing file unchanged byte for byte.
    update_log_position(dir, "p1", "");
    EXPECT_TRUE(capture.contains("DEBUG: Failed to parse log timestamp: "));
    position_writer().wait_until_written();
    EXPECT_EQ(read_file(dir / "p1.json"), stored);
}

TEST_F(LogPositionsTest, UpdateMendsAFileThatDoesNotRead) {
    // This file lacks refresh_tailing and does not load; update replaces it with a fresh state
    // holding only the new position, 12:01:00Z less a minute.
    tmp.write("programs/log_positions/p1.json", R"({"last_position":{"p1":{"timestamp":"7"}}})");
    update_log_position(dir, "p1", "2024-05-01T12:01:00Z");
    position_writer().wait_until_written();
    EXPECT_EQ(read_file(dir / "p1.json"),
              R"({"last_position":{"p1":{"timestamp":"1714564800000000"}},"refresh_tailing":false})");
}

TEST_F(LogPositionsTest, ProgramIdsThatAreNotOnePathComponentTouchNoFile) {
    fs::create_directories(dir / "a");
    tolvik::log::Capture capture;
    // Covers the dot names, empty text, separators and an embedded NUL. The subdirectory a exists
    // first, and the final listing shows nothing was written inside it.
    for (const std::string& id : std::vector<std::string>{"..", ".", "", "a/b", "../p1", std::string("p\0x", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(LogPositions::load(dir, id).ok());
        EXPECT_FALSE(LogPositions().save(dir, id).ok());
        // update_log_position returns no result, so its refusal shows only in the DEBUG record,
        // where the id passes through escape_controls.
        update_log_position(dir, id, "2024-05-01T12:01:00Z");
        bool logged = false;
        for (const auto& record : capture.records()) {
            logged |= record.starts_with("DEBUG: Error saving log positions for program " +
                                         tolvik::log::escape_controls(id) + ": ");
        }
        EXPECT_TRUE(logged);
    }
    position_writer().wait_until_written();
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"programs", "programs/log_positions",
                                                              "programs/log_positions/a"}));
}

TEST(ProgramId, IsValidOnlyAsASinglePathComponent) {
    // Dots, a backslash, non-ASCII letters and staging-like names are all valid, as long as the id
    // is one path component.
    for (std::string id : {"p1", "a.b", "...", ".hidden", "program-ü", "a\\b", "log_positions2", "p1.staging", ".staging-p1"}) {
        EXPECT_TRUE(tolvik::parts::is_valid_program_id(id)) << id;
    }
    // The names of what the agent keeps beside the bundle directories are no program's.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "/", "a/b", "/p1", "p1/", std::string("p\0", 2),
                                                          "log_positions", ".p1.staging", "..staging"}) {
        // Besides the empty, dot and slash forms, the name log_positions and ids that both start
        // with a dot and end in .staging are refused.
        EXPECT_FALSE(tolvik::parts::is_valid_program_id(id)) << id;
    }
}

TEST(LogPositionComparison, OnlyALineStrictlyAfterAReadableStoredPositionCounts) {
    const std::string stored = "1714564800250000";  // 2024-05-01T12:00:00.250000Z
    struct Case {
        const char* line_time;
        std::string stored;
        bool after;
    };
    // Only a strictly later line counts: equal instants in other notations give false, and one
    // nanosecond later gives true. The stored text may carry a leading +. Against -1, -0.5 µs is
    // later but exactly -1 µs is not, so the line time keeps its full precision here. A time
    // without a zone, or text that is not a time, gives false.
    const Case cases[] = {
        {"2024-05-01T12:00:00.25Z", stored, false},
        {"2024-05-01T14:00:00.250+02:00", stored, false},
        {"2024-05-01T12:00:00.250000001Z", stored, true},
        {"2024-05-01T12:00:00.249999999Z", stored, false},
        {"2024-05-01T14:00:00.250001+02:00", stored, true},
        {"2300-01-01T00:00:00Z", stored, true},
        {"2024-05-01T12:00:00.25Z", "+1714564800249999", true},
        {"1969-12-31T23:59:59.9999995Z", "-1", true},
        {"1969-12-31T23:59:59.999999Z", "-1", false},
        {"not a time", stored, false},
        {"2024-05-01T12:00:00.25", stored, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line_time) + " vs " + c.stored);
        EXPECT_EQ(is_log_after_last_timestamp(c.line_time, c.stored), c.after);
    }
    // Whitespace, fractions, exponents, bare or doubled signs, hex, values past the signed 64-bit
    // range, and even the lowest 64-bit value are all unreadable; an unreadable position never
    // lets a line count as after, not even one in year 9999.
    for (std::string unreadable : {"", " 1", "1 ", "1.5", "1e3", "abc", "+", "-", "+-1", "--1", "0x10",
                                   "99999999999999999999", "9223372036854775808", "-9223372036854775808"}) {
        SCOPED_TRACE(unreadable);
        EXPECT_FALSE(is_log_after_last_timestamp("9999-12-31T23:59:59Z", unreadable));
    }
}

TEST_F(LogPositionsTest, ConcurrentLoadChangeSaveSequencesLoseNoUpdateAndNoReaderSeesATornFile) {
    constexpr int WRITERS = 4;
    constexpr int INCREMENTS = 150;
    constexpr int UPDATERS = 2;
    constexpr int UPDATES = 100;
    // Starts from a saved empty state, so every reader load can succeed from its first pass.
    ASSERT_TRUE(LogPositions().save(dir, "p1").ok());

    // Counts the writer and updater threads still running; the readers loop until it reaches zero.
    std::atomic<int> writers_left{WRITERS + UPDATERS};
    std::atomic<int> failed_loads{0};
    std::atomic<int> went_backwards{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < INCREMENTS; ++i) {
                // The lock spans load, change and save; two writers that loaded the same count
                // would otherwise lose an increment.
                auto lock = lock_log_positions(dir, "p1");
                auto positions = LogPositions::load(dir, "p1");
                if (!positions) {
                    ++failed_loads;
                    continue;
                }
                // The counter rides in the timestamp field of a position named counter. Empty
                // means the entry was just created, so counting starts at 1.
                auto& counter = positions->last_position["counter"].timestamp;
                counter = std::to_string(counter.empty() ? 1 : std::stoi(counter) + 1);
                // A failed load or save is counted and its increment skipped, so the final total
                // would fall short.
                if (!positions->save(dir, "p1")) ++failed_loads;
            }
            --writers_left;
        });
    }
    // These keep the counter entry because they serialise with the writers above.
    for (int u = 0; u < UPDATERS; ++u) {
        threads.emplace_back([&] {
            for (int i = 0; i < UPDATES; ++i) update_log_position(dir, "p1", "2024-05-01T12:01:00Z");
            --writers_left;
        });
    }
    for (int r = 0; r < 2; ++r) {
        // Readers load without the lock: any failure would mean a partly written file, and a drop
        // in the counter would mean an older save replaced a newer one.
        threads.emplace_back([&] {
            int last_seen = 0;
            while (writers_left > 0) {
                auto positions = LogPositions::load(dir, "p1");
                if (!positions) {
                    ++failed_loads;
                    continue;
                }
                auto counter = positions->get_timestamp("counter");
                int seen = counter ? std::stoi(*counter) : 0;
                if (seen < last_seen) ++went_backwards;
                last_seen = seen;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    position_writer().wait_until_written();

    EXPECT_EQ(failed_loads, 0);
    EXPECT_EQ(went_backwards, 0);
    auto positions = LogPositions::load(dir, "p1");
    ASSERT_TRUE(positions.ok()) << positions.error();
    // 4 writers × 150 increments give 600, and p1 holds 12:01:00Z less a minute from the updaters.
    EXPECT_EQ(positions->get_timestamp("counter"), std::to_string(WRITERS * INCREMENTS));
    EXPECT_EQ(positions->get_timestamp("p1"), "1714564800000000");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"p1.json"});
}

}  // namespace
