/*
 * Tests three system queries against files in temporary directories. get_uname_info runs a given
 * uname program and keeps only its standard output. get_kernel_config trims the release and reads
 * config-<release> from a given boot directory. get_operating_system_name maps a kernel-type file
 * to a lower-case name, or ends the process.
 */
#include "parts/api/operating_system.hpp"
#include "parts/system_info.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvik::parts;
using tolvik::test::TempDir;

namespace {

// Results have no empty state, so the coroutine hands back an optional one.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return *tolvik::test::run_async([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    }(std::move(task)));
}

// A stand-in for "uname" that answers "-a" and "-r" differently, complains on standard
// error and exits non-zero: only its standard output may count.
std::string fake_uname(const TempDir& dir) {
    auto script = dir.write("uname",
                            "#!/bin/sh\n"
                            "echo noise >&2\n"
                            "if [ \"$1\" = -a ]; then printf 'Linux edge 6.1.0-rpi \\377 aarch64 GNU/Linux\\n'; "
                            "else printf '6.1.0-rpi\\n'; fi\n"
                            "exit 3\n");
    // Without execute permission the script could not start, and the first test would land in the
    // error path that the second one covers.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

}  // namespace

TEST(UnameInfo, KeepsTheLineFeedAndReplacesInvalidUtf8) {
    TempDir dir;
    auto info = run(system_info::get_uname_info(fake_uname(dir)));
    ASSERT_TRUE(info.ok()) << info.error();
    // The trailing line feed stays, and the \377 byte, which is not valid UTF-8, comes back as the
    // UTF-8 replacement character. Exit status 3 and the noise on standard error do not make the
    // result fail.
    EXPECT_EQ(info->identification, "Linux edge 6.1.0-rpi \xEF\xBF\xBD aarch64 GNU/Linux\n");
    EXPECT_EQ(info->release, "6.1.0-rpi\n");
}

TEST(UnameInfo, AProgramThatCannotStartIsAnError) {
    TempDir dir;
    auto info = run(system_info::get_uname_info((dir / "no-such-uname").string()));
    EXPECT_FALSE(info.ok());
}

TEST(KernelConfig, FindsTheFileOfTheTrimmedRelease) {
    TempDir boot;
    boot.write("config-6.1.0-rpi", "CONFIG_ARM64=y\n");
    // As "uname -r" prints it, and with Unicode white space (no-break space, ideographic space).
    for (std::string release : {"6.1.0-rpi\n", "6.1.0-rpi", " \t6.1.0-rpi\r\n", "\xC2\xA0" "6.1.0-rpi\xE3\x80\x80"}) {
        auto text = system_info::get_kernel_config(release, boot.path());
        ASSERT_TRUE(text.ok()) << release << ": " << text.error();
        EXPECT_EQ(*text, "CONFIG_ARM64=y\n");
    }
}

// Only a missing file gives the exact not-found message. Content that is not valid UTF-8, or a
// directory with the expected name, fails with some other error.
TEST(KernelConfig, MissingOrUnreadableFilesAreErrors) {
    TempDir boot;
    auto missing = system_info::get_kernel_config("6.1.0\n", boot.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Kernel config not found");

    boot.write("config-bad", "CONFIG_X=\xFF\n");
    EXPECT_FALSE(system_info::get_kernel_config("bad", boot.path()).ok());

    std::filesystem::create_directories(boot / "config-dir");
    auto directory = system_info::get_kernel_config("dir", boot.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_NE(directory.error(), "Kernel config not found");
}

TEST(OperatingSystemName, MapsTheKernelTypeExactly) {
    TempDir proc;
    EXPECT_EQ(api::get_operating_system_name(proc.write("linux", "Linux\n")), "linux");
    EXPECT_EQ(api::get_operating_system_name(proc.write("windows", "Windows\n")), "windows");
    // With no argument, the name comes from the default source, which must say Linux on the host
    // running the tests.
    EXPECT_EQ(api::get_operating_system_name(), "linux");
}

TEST(OperatingSystemNameDeathTest, AnyOtherTypeEndsTheProcessNamingIt) {
    // Matching is case-sensitive, so lower-case linux in the file ends the process. The expected
    // output is a regular expression, which is why its periods are escaped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir proc;
    auto lower_case = proc.write("lower", "linux\n");
    EXPECT_EXIT(api::get_operating_system_name(lower_case), testing::ExitedWithCode(1),
                "ERROR: Error: ZQV-E10004 - The operating system is compatible to run the binary but not compatible "
                "to proceed with Brenvik\\. You had linux\\.");
    EXPECT_EXIT(api::get_operating_system_name(proc / "missing"), testing::ExitedWithCode(1),
                "ERROR: Error: ZQV-E10005 - Could not detect the operating system\\.");
}
