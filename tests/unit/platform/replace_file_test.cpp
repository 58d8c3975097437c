/*
 * Checks that replace_file writes the new content with exactly the mode it is given, whatever the
 * umask or the old file's mode. It also checks that every failed step leaves no temporary file and
 * no changed old file behind. A directory flush that fails after the rename is logged as a warning
 * and still counts as success. The expected error messages show the temporary file is made in the
 * target's own directory, under a name that starts with a dot and the target's name.
 */
#include "platform/replace_file.hpp"

#include "platform/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvik::platform::replace_file;
using tolvik::test::read_file;
using tolvik::test::TempDir;

// Sorted so the comparison does not depend on the order directory_iterator yields entries; the
// tests use it to prove that no temporary file is left beside the target.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a regular file created as 0640 compares equal to 0640u; a failed stat is recorded by
// EXPECT_EQ, and the zeroed struct then yields 0.
mode_t mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesTheContentWithExactlyTheModeGiven) {
    TempDir dir;
    // The old content is longer than "new", so reading back exactly "new" proves the old bytes
    // were cut off rather than overwritten in place.
    dir.write("positions.json", "old content that is longer than the new");
    ::chmod((dir / "positions.json").c_str(), 0666);
    // A umask of 0077 would turn 0640 into 0600 and 0644 into 0600 if it were applied, and the old
    // file was set to 0666; the exact modes expected below show that replace_file sets the mode
    // itself. The umask is put back before any assertion can leave the test early.
    const mode_t umask_before = ::umask(0077);
    auto replaced = replace_file(dir / "positions.json", "new", 0640);
    // Creating a file that did not exist, with empty content, goes through the same path.
    auto created = replace_file(dir / "fresh.conf", "", 0644);
    ::umask(umask_before);

    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(read_file(dir / "positions.json"), "new");
    EXPECT_EQ(mode_of(dir / "positions.json"), 0640u);
    EXPECT_EQ(read_file(dir / "fresh.conf"), "");
    EXPECT_EQ(mode_of(dir / "fresh.conf"), 0644u);
    // Only the two targets remain, so neither successful call left a temporary file.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh.conf", "positions.json"}));
}

// What fails is named, and neither the old file nor a temporary file is left changed.
TEST(ReplaceFile, AFailedStepLeavesNoTemporaryFileAndTheOldOneAsItWas) {
    TempDir dir;
    dir.write("not-a-directory", "a file");
    // Writing a path inside "taken" leaves a directory where the third case's file would have to
    // go.
    dir.write("taken/inside", "a directory stands where the file should go");
    struct Case {
        const char* label;
        fs::path path;
        std::string error_start;
    } cases[] = {
        {"no such directory", dir / "missing" / "file.json", "cannot create " + (dir / "missing").string() + "/.file.json."},
        {"parent is a file", dir / "not-a-directory" / "file.json", "cannot create "},
        {"a directory in the way", dir / "taken", "cannot rename into place " + dir.path().string() + "/.taken."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto replaced = replace_file(c.path, "content", 0640);
        ASSERT_FALSE(replaced);
        // rfind with position 0 is a starts-with test, so only the start of the message is fixed;
        // the temporary name's suffix and the system error text that follow may vary.
        EXPECT_EQ(replaced.error().rfind(c.error_start, 0), 0u) << replaced.error();
    }
    // The third case fails at the rename, after its temporary file was created, so the unchanged
    // listing shows that this file was removed as well.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"not-a-directory", "taken"}));
    EXPECT_EQ(read_file(dir / "not-a-directory"), "a file");
    EXPECT_EQ(read_file(dir / "taken/inside"), "a directory stands where the file should go");
}

// After the rename the new file is what readers and the next start see: a directory that
// cannot be flushed then is worth a warning, and the caller is told the file was replaced.
TEST(ReplaceFile, ADirectoryFlushThatFailsAfterTheRenameIsAWarningNotAFailure) {
    TempDir dir;
    dir.write("brenvik0.conf", "old");
    tolvik::log::Capture log;
    // The injected directory-flush step always fails, so its error arrives only after the new file
    // is already in place.
    auto failing_flush = [](const std::string& directory) -> tolvik::Result<void> {
        return tolvik::fail("cannot flush the directory " + directory + ": Input/output error");
    };
    auto replaced = tolvik::platform::detail::replace_file(dir / "brenvik0.conf", "new", 0600, failing_flush);

    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(dir / "brenvik0.conf"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"brenvik0.conf"}));
    auto records = log.records();
    // Exactly one record is expected: the flush error text follows the "Replaced <path>, but "
    // prefix, under the WARN level.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "WARN: Replaced " + (dir / "brenvik0.conf").string() +
                              ", but cannot flush the directory " + dir.path().string() + ": Input/output error");
}

}  // namespace
