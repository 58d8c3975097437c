#include "parts/deploy/zip_manager.hpp"

#include "platform/log.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tolvik::parts::deploy::is_safe_entry_name;
using tolvik::parts::deploy::ZipManager;
using tolvik::test::make_zip;
using tolvik::test::read_file;
using tolvik::test::TempDir;
using tolvik::test::ZipEntrySpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every path below a directory, relative, directories with a trailing "/", each with the
// content of the file ("" for a directory).
std::map<std::string, std::string> tree(const fs::path& dir) {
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
    TempDir programs;
    std::string bundle = (programs.path() / "p1").string();
    tolvik::log::Capture log;

    bool extract(const std::vector<ZipEntrySpec>& entries) {
        return ZipManager().extract_zip(make_zip(entries), "p1", programs.path());
    }

    std::vector<std::string> lines() const { return log.records(); }
};

TEST(ZipManagerNames, EnsureTrailingSlash) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"reg", "reg/"}, {"reg/", "reg/"}, {"reg\\", "reg\\"}, {"/opt/brenvik/programs", "/opt/brenvik/programs/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
}

TEST(ZipManagerNames, AcceptsOnlyNamesThatStayInsideTheBundle) {
    std::vector<std::pair<std::string, bool>> cases = {
        {"app/main.py", true}, {"./x", true},       {"a/../b", true},      {"a\\..\\..\\x", true},
        {"dir/", true},        {"a//..", true},     {"/etc/passwd", false}, {"../x", false},
        {"a/../../x", false},  {"..", false},       {"a//../../x", false}, {"./../x", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

TEST_F(ZipManagerTest, SkipsUnsafeNamesAndUnpacksTheRest) {
    ASSERT_TRUE(extract({{.name = "../evil", .content = "e"}, {.name = "/abs", .content = "a"}, {.name = "ok.txt", .content = "ok"}}));

    EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/ok.txt", "ok"}}));
    EXPECT_THAT(lines(), ElementsAre("INFO: Preparing bundle directory at '" + bundle + "'",
                                     "INFO: Starting file extraction to '" + bundle + "' for program p1",
                                     "INFO: Skipping potentially unsafe or invalid path in zip: '../evil' for program p1",
                                     "INFO: Skipping potentially unsafe or invalid path in zip: '/abs' for program p1",
                                     "INFO: Extracting file: '" + bundle + "/ok.txt' for program p1",
                                     "INFO: File extraction complete for program p1"));
}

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
    std::vector<Case> cases = {
        {"not a zip", "<html>Not Found</html>", "ERROR: Failed to open ZIP archive for program p1: Not a zip archive"},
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
        programs.write("p1/old.txt", "old");
        tolvik::log::Capture case_log;
        EXPECT_FALSE(ZipManager().extract_zip(c.archive, "p1", programs.path())) << c.label;
        EXPECT_EQ(tree(programs.path()), (std::map<std::string, std::string>{{"p1/", ""}, {"p1/old.txt", "old"}}))
            << c.label;
        EXPECT_EQ(case_log.records().back(), c.error) << c.label;
    }
}

TEST_F(ZipManagerTest, FailsWhenTheProgramsDirectoryIsMissing) {
    fs::path missing = programs.path() / "missing";
    EXPECT_FALSE(ZipManager().extract_zip(make_zip({}), "p1", missing));
    EXPECT_EQ(lines().back(), "ERROR: Failed to recreate directory '" + (missing / "p1").string() +
                                  "': No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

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
