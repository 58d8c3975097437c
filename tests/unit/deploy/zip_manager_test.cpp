/*
 * Tests unpacking a program's zip bundle: which entry names are allowed, how entries are written
 * into a staging area, and how a StagedBundle replaces the live bundle directory and can undo
 * that. Archives are built in memory with the test zip writer and opened with ZipArchive.
 * ZipManager unpacks them into a bundle prepared under a temporary programs directory, which is
 * then put in place, and the captured log lines are compared. The directory helpers are also
 * tested alone, with exchange functions that fail on purpose.
 */
#include "parts/deploy/zip_manager.hpp"

#include "platform/log.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvik::parts::deploy::is_safe_entry_name;
using tolvik::parts::deploy::replace_directory;
using tolvik::parts::deploy::StagedBundle;
using tolvik::parts::deploy::ZipManager;
using tolvik::platform::ZipArchive;
using tolvik::test::make_zip;
using tolvik::test::read_file;
using tolvik::test::TempDir;
using tolvik::test::ZipEntrySpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every path below a directory, relative, directories with a trailing "/", each with the
// content of the file ("" for a directory).
std::map<std::string, std::string> tree(const fs::path& dir) {
    // The map sorts the keys, so comparisons do not depend on directory iteration order. Recursion
    // lists each directory and everything below it.
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        std::string relative = fs::relative(item.path(), dir).string();
        if (item.is_directory()) {
            out[relative + "/"] = "";
        } else {
            out[relative] = read_file(item.path());
        }
    }
    return out;
}

class ZipManagerTest : public ::testing::Test {
protected:
    // Declared before bundle, whose initializer reads this path; members are built in declaration
    // order.
    TempDir programs;
    std::string bundle = (programs.path() / "p1").string();
    tolvik::log::Capture log;

    // Unpacked and put in place, as a deployment whose image has arrived does.
    bool extract(const std::vector<ZipEntrySpec>& entries) { return extract_archive(make_zip(entries)); }

    bool extract_archive(std::string bytes) {
        auto staged = stage(std::move(bytes));
        return staged && staged->put_in_place();
    }

    // Returns nothing if opening, preparing or unpacking fails. EXPECT is used, not ASSERT,
    // because gtest's ASSERT can only return from functions returning void. A staging that fails
    // to unpack is dropped here without being put in place.
    std::optional<StagedBundle> stage(std::string bytes) {
        auto archive = ZipArchive::open(std::move(bytes));
        EXPECT_TRUE(archive) << archive.error();
        auto staged = StagedBundle::prepare(programs.path(), "p1");
        EXPECT_TRUE(staged) << staged.error().message();
        if (!archive || !staged || !ZipManager().extract_zip(*archive, "p1", *staged)) return std::nullopt;
        return std::move(*staged);
    }

    std::vector<std::string> lines() const { return log.records(); }
};

// A slash is added only when the text does not already end in one. A trailing backslash counts as
// an ending, and an empty text stays empty.
TEST(ZipManagerNames, EnsureTrailingSlash) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"reg", "reg/"}, {"reg/", "reg/"}, {"reg\\", "reg\\"}, {"/opt/brenvik/programs", "/opt/brenvik/programs/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
}

// Only forward slashes separate parts, so a name with backslashes is one odd component that stays
// inside. A name is refused when it is absolute, holds a NUL, or when its .. parts climb above the
// start at any point. So a/../b is accepted but a/../../x is not, and empty and . parts do not
// count.
TEST(ZipManagerNames, AcceptsOnlyNamesThatStayInsideTheBundle) {
    std::vector<std::pair<std::string, bool>> cases = {
        {"app/main.py", true}, {"./x", true},       {"a/../b", true},      {"a\\..\\..\\x", true},
        {"dir/", true},        {"a//..", true},     {"/etc/passwd", false}, {"../x", false},
        {"a/../../x", false},  {"..", false},       {"a//../../x", false}, {"./../x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

// Unsafe entries are logged and skipped, not fatal, and the later ok.txt is still written. The
// 11-byte name with an embedded NUL must not be cut down to ok.txt.
TEST_F(ZipManagerTest, SkipsUnsafeNamesAndUnpacksTheRest) {
    ASSERT_TRUE(extract({{.name = "../evil", .content = "e"},
                         {.name = "/abs", .content = "a"},
                         {.name = std::string("ok.txt\0evil", 11), .content = "nul"},
                         {.name = "ok.txt", .content = "ok"}}));

    EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/ok.txt", "ok"}}));
    auto records = lines();
    // Six lines: start, one skip for each of the three refused names, the single extraction and
    // completion.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0], "INFO: Starting file extraction to '" + bundle + "' for program p1");
    EXPECT_EQ(records[1], "INFO: Skipping potentially unsafe or invalid path in zip: '../evil' for program p1");
    EXPECT_EQ(records[2], "INFO: Skipping potentially unsafe or invalid path in zip: '/abs' for program p1");
    // However the log shows the NUL, the name is the one refused.
    EXPECT_TRUE(records[3].starts_with("INFO: Skipping potentially unsafe or invalid path in zip: 'ok.txt")) << records[3];
    EXPECT_TRUE(records[3].ends_with("evil' for program p1")) << records[3];
    EXPECT_EQ(records[4], "INFO: Extracting file: '" + bundle + "/ok.txt' for program p1");
    EXPECT_EQ(records[5], "INFO: File extraction complete for program p1");
}

// Methods 8, 12 and 93 are deflate, bzip2 and zstd as the test zip writer compresses them.
// x/../y.txt lands at y.txt yet still leaves x/. The code page 437 name without the UTF-8 flag is
// written under its UTF-8 form, and the later of the two dup.txt entries wins.
TEST_F(ZipManagerTest, MakesMissingDirectoriesAndWritesEveryKindOfEntry) {
    ASSERT_TRUE(extract({
        {.name = "a/b/c.txt", .content = "deep", .method = 8},
        {.name = "d/", .unix_mode = 040755},
        {.name = "x/../y.txt", .content = "y", .method = 12},
        {.name = "./z.txt", .content = "z", .method = 93},
        {.name = "caf\x82.txt", .content = "cp437"},
        {.name = "dup.txt", .content = "first"},
        {.name = "dup.txt", .content = "second"},
    }));

    EXPECT_EQ(tree(bundle), (std::map<std::string, std::string>{
                                {"a/", ""},
                                {"a/b/", ""},
                                {"a/b/c.txt", "deep"},
                                {"d/", ""},
                                {"x/", ""},
                                {"y.txt", "y"},
                                {"z.txt", "z"},
                                {"caf\xc3\xa9.txt", "cp437"},
                                {"dup.txt", "second"},
                            }));
    EXPECT_TRUE(log.contains("INFO: Creating directory: '" + bundle + "/d/' for program p1"));
    EXPECT_TRUE(log.contains("INFO: Extracting file: '" + bundle + "/a/b/c.txt' for program p1"));
}

// The new bundle does not merge with the old one: old.txt and keep/ are gone after the swap.
TEST_F(ZipManagerTest, ReplacesThePreviousBundleWhole) {
    programs.write("p1/old.txt", "old");
    programs.write("p1/keep/nested.txt", "old");
    ASSERT_TRUE(extract({{.name = "new.txt", .content = "new"}}));
    EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/new.txt", "new"}}));

    // An empty archive is a valid bundle with nothing in it.
    ASSERT_TRUE(extract({}));
    EXPECT_THAT(tree(bundle), IsEmpty());
    EXPECT_TRUE(fs::is_directory(bundle));
}

// With umask 027, a file gets 0666 & ~027 = 0640 and a directory 0777 & ~027 = 0750, whatever
// modes the archive stores. The bundle directory itself also follows the umask. The umask is
// restored before any assertion, so a failure does not leave it set for later tests.
TEST_F(ZipManagerTest, AppliesTheUmaskAndNoStoredModes) {
    mode_t previous = ::umask(027);
    bool extracted = extract({{.name = "run.sh", .content = "#!/bin/sh\n", .unix_mode = 0100755},
                              {.name = "dir/", .unix_mode = 040700}});
    ::umask(previous);
    ASSERT_TRUE(extracted);
    auto mode = [](const fs::path& p) { return fs::status(p).permissions(); };
    EXPECT_EQ(mode(bundle + "/run.sh"), static_cast<fs::perms>(0640));
    EXPECT_EQ(mode(bundle + "/dir"), static_cast<fs::perms>(0750));
    EXPECT_EQ(mode(bundle), static_cast<fs::perms>(0750));
}

// Whatever goes wrong, the running program keeps its files and no staging is left behind.
TEST_F(ZipManagerTest, AFailedUnpackingLeavesThePreviousBundleAsItWas) {
    struct Case {
        std::string label;
        std::string archive;
        std::string error;
    };
    // The encrypted case fails at entry 1, after entry 0 has already unpacked, so even partial
    // work must not reach the bundle. A wrong CRC is found only while copying, and a file named a
    // blocks the directory that a/b needs.
    std::vector<Case> cases = {
        {"encrypted", make_zip({{.name = "first.txt", .content = "1"}, {.name = "secret", .content = "s", .encrypted = true}}),
         "ERROR: Failed to get file at index 1 from zip for program p1: Password required to decrypt file"},
        {"lzma", make_zip({{.name = "packed", .content = "x", .method = 14}}),
         "ERROR: Failed to get file at index 0 from zip for program p1: Compression method not supported"},
        {"wrong crc", make_zip({{.name = "f.txt", .content = "hello", .method = 93, .crc = 1}}),
         "ERROR: Failed to copy content to file '" + bundle + "/f.txt': Invalid checksum"},
        {"file in the way", make_zip({{.name = "a", .content = "file"}, {.name = "a/b", .content = "x"}}),
         "ERROR: Failed to create file '" + bundle + "/a/b': Not a directory"},
    };
    for (const auto& c : cases) {
        // Rewritten each round so every case starts from the same previous bundle. A fresh capture
        // makes back() that case's last line.
        programs.write("p1/old.txt", "old");
        tolvik::log::Capture case_log;
        EXPECT_FALSE(extract_archive(c.archive)) << c.label;
        EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/old.txt", "old"}}))
            << c.label;
        EXPECT_EQ(case_log.records().back(), c.error) << c.label;
    }
}

// The deployment puts the bundle in place only once the image is in too: until then, and
// for good when it is dropped, the running program keeps its files.
TEST_F(ZipManagerTest, AStagedBundleChangesNothingUntilItIsPutInPlace) {
    programs.write("p1/old.txt", "old");
    const std::map<std::string, std::string> before = {{"p1/", ""}, {"p1/old.txt", "old"}};
    {
        auto staged = stage(make_zip({{.name = "new.txt", .content = "new"}}));
        ASSERT_TRUE(staged);
        // While staged exists, the live directory still holds only the old file. Leaving the scope
        // drops it, and the check after the scope shows nothing of it remains.
        EXPECT_EQ(tree(programs / "p1"), (std::map<std::string, std::string>{{"old.txt", "old"}}));
    }
    EXPECT_EQ(tree(programs.path()), before);

    auto staged = stage(make_zip({{.name = "new.txt", .content = "new"}}));
    ASSERT_TRUE(staged && staged->put_in_place());
    EXPECT_EQ(read_file(programs / "p1/new.txt"), "new");
    // The previous bundle stays until the staged bundle goes: its container may still run.
    EXPECT_EQ(read_file(programs / ".p1.staging/bundle/old.txt"), "old");
    // Dropping the staged bundle removes the staging directory along with the previous bundle kept
    // in it.
    staged.reset();
    EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/new.txt", "new"}}));
}

// When the old container cannot be removed, the swap is undone: the bundle directory is as
// it was before, with or without a previous bundle, and nothing staged stays.
TEST_F(ZipManagerTest, ATakenBackBundleLeavesTheBundleDirectoryAsItWas) {
    for (bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "previous bundle" : "first bundle");
        fs::remove_all(programs / "p1");
        if (previous) programs.write("p1/old.txt", "old");
        const auto before = tree(programs.path());
        auto staged = stage(make_zip({{.name = "new.txt", .content = "new"}}));
        ASSERT_TRUE(staged && staged->put_in_place());
        // take_back swaps the directories back and leaves the new files in the staging area until
        // the staged bundle is dropped. For a first bundle there is no old directory to restore,
        // and the tree still ends as before.
        ASSERT_TRUE(staged->take_back());
        if (previous) { EXPECT_EQ(read_file(programs / "p1/old.txt"), "old"); }
        EXPECT_EQ(read_file(programs / ".p1.staging/bundle/new.txt"), "new");
        staged.reset();
        EXPECT_EQ(tree(programs.path()), before);
    }
}

TEST_F(ZipManagerTest, PreparingFailsWhenTheProgramsDirectoryIsMissing) {
    fs::path missing = programs.path() / "missing";
    auto staged = StagedBundle::prepare(missing, "p1");
    ASSERT_FALSE(staged);
    // prepare reports the errno-style condition and does not create the missing programs
    // directory.
    EXPECT_EQ(staged.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(missing));
}

// Has the exchange callback's shape: it sets errno and returns -1 like a failing system call.
// EINVAL is the answer that makes replace_directory fall back to two renames.
int exchange_not_supported(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

// EIO stands for any other failure: it is returned to the caller and no fallback is tried.
int exchange_fails(const char*, const char*) {
    errno = EIO;
    return -1;
}

// A file system without RENAME_EXCHANGE answers EINVAL: two renames do the job instead.
TEST(ZipManagerDirectories, ReplaceDirectorySwapsOrFallsBackToTwoRenames) {
    // After a swap, the old bundle sits where next was. With the rename fallback it is moved to
    // aside first. With no previous bundle nothing is moved, which a null moved marks.
    struct Case {
        const char* label;
        tolvik::parts::deploy::ExchangeDirectories exchange;
        bool previous;      // a bundle directory exists beforehand
        const char* moved;  // where the previous bundle ends up: "next" or "aside"
    } cases[] = {
        {"swap", tolvik::parts::deploy::exchange_directories, true, "next"},
        {"first bundle", tolvik::parts::deploy::exchange_directories, false, nullptr},
        {"no swap on this file system", exchange_not_supported, true, "aside"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("next/new.txt", "new");
        if (c.previous) dir.write("bundle/old.txt", "old");
        auto replaced = replace_directory(dir / "next", dir / "bundle", dir / "aside", c.exchange);
        ASSERT_TRUE(replaced) << c.label << ": " << replaced.error().message();
        EXPECT_EQ(tree(dir / "bundle"), (std::map<std::string, std::string>{{"new.txt", "new"}})) << c.label;
        if (c.moved) {
            EXPECT_EQ(tree(dir / c.moved), (std::map<std::string, std::string>{{"old.txt", "old"}})) << c.label;
        }
    }

    TempDir dir;
    dir.write("next/new.txt", "new");
    dir.write("bundle/old.txt", "old");
    // A failing exchange other than EINVAL leaves bundle untouched, still holding its old file.
    auto failed = replace_directory(dir / "next", dir / "bundle", dir / "aside", exchange_fails);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::io_error);
    EXPECT_EQ(tree(dir / "bundle"), (std::map<std::string, std::string>{{"old.txt", "old"}}));
}

// An existing directory, a plain file and a missing name all end as an empty directory. The parent
// is not created, so a path under a missing directory fails with no_such_file_or_directory.
TEST(ZipManagerDirectories, RecreateDirectoryEmptiesWhatIsThere) {
    TempDir dir;
    dir.write("d/inner/file", "x");
    dir.write("f", "x");
    for (std::string name : {"d", "f", "new"}) {
        ASSERT_TRUE(ZipManager::recreate_directory(dir / name)) << name;
        EXPECT_TRUE(fs::is_directory(dir / name)) << name;
        EXPECT_TRUE(fs::is_empty(dir / name)) << name;
    }
    auto nested = ZipManager::recreate_directory(dir / "no" / "such");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
