// The routing table read with the real "ip", in a network namespace of its own so the
// routes are known (on a tun device: this kernel has no dummy links): the wrapper below sets them up and then runs "ip" with exactly the
// arguments the agent gave it.
#include "parts/api/get_local_state.hpp"

#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvik;
using namespace tolvik::parts::api::get_local_state;
using test::run_awaitable;
using test::TempDir;

namespace {

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

}  // namespace

TEST(GetLocalState, ReportsTheRoutesTheRealToolLists) {
    TempDir dir;
    auto ip = script(dir, "ip-in-own-net",
                     "exec unshare --net sh -e -c '"
                     "ip tuntap add mode tun name uplink0; ip link set uplink0 up;"
                     "ip addr add 198.51.100.7/24 dev uplink0;"
                     "ip route add default via 198.51.100.1 dev uplink0;"
                     "ip route add 203.0.113.0/24 dev uplink0;"
                     "exec ip \"$@\"' sh \"$@\"\n");
    auto state = run_awaitable(get_local_state(ip));
    ASSERT_TRUE(state.ok()) << describe(state.error());
    EXPECT_EQ(to_json_text(*state),
              R"({"localRouteTable":[{"destination":"default","gateway":"198.51.100.1","device":"uplink0"},)"
              R"({"destination":"198.51.100.0/24","gateway":null,"device":"uplink0"},)"
              R"({"destination":"203.0.113.0/24","gateway":null,"device":"uplink0"}]})");
}

TEST(GetLocalState, FailsWhenTheToolCannotRunOrFails) {
    TempDir dir;
    struct Case {
        std::string name, program;
        LocalStateFailure cause;
    };
    const std::vector<Case> cases = {
        {"missing from the path", "brenvik-no-such-ip-tool", LocalStateFailure::Start},
        {"exit status 1 with a table on its output", script(dir, "ip-fails", "echo '[]'; exit 1\n"),
         LocalStateFailure::Status},
        {"ended by a signal", script(dir, "ip-killed", "echo '[]'; kill -KILL $$\n"), LocalStateFailure::Status},
        {"prints no JSON", script(dir, "ip-text", "echo 'default via 192.0.2.1 dev eth0'\n"),
         LocalStateFailure::Format},
    };
    for (const auto& c : cases) {
        auto state = run_awaitable(get_local_state(c.program));
        ASSERT_FALSE(state.ok()) << c.name;
        EXPECT_EQ(state.error().cause, c.cause) << c.name << ": " << describe(state.error());
    }
}
