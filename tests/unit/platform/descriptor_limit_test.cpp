/*
 * Checks that raise_descriptor_limit lifts the soft open-file limit to the hard one. The child
 * caps the hard limit at 4096, sets the soft limit to half of it, makes the call, and exits 3, 4
 * or 5 to show which step failed.
 */
#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

// In a child of its own: the limit is the whole process's.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    // The threadsafe style runs the child as a fresh run of the test binary, so it starts
    // single-threaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const rlim_t hard = std::min<rlim_t>(limit.rlim_max, 4096);
            limit.rlim_max = hard;
            limit.rlim_cur = hard / 2;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
            if (!tolvik::platform::raise_descriptor_limit().ok()) std::_Exit(4);
            ::getrlimit(RLIMIT_NOFILE, &limit);
            std::_Exit(limit.rlim_cur == hard && limit.rlim_max == hard ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}
