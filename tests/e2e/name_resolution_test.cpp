// Name resolution that never ends, in this test's own network namespace: a DNS server that
// takes every query and answers none, named in a resolv.conf bound over the machine's. A
// transfer whose time runs out while its host name is still being resolved ends on time,
// and holds up no other transfer.
#include "platform/http_client.hpp"
#include "runtime/sleep.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/run_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

using namespace std::chrono_literals;
using namespace tolvik;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;

namespace {

const char* const RESOLV_CONF = "/etc/resolv.conf";
// On the namespace's own tmpfs.
const char* const SILENT_RESOLV_CONF = "/var/run/brenvik-test-silent-resolv.conf";
constexpr const char* SILENT_SERVER = "127.0.0.2";

class SilentDns : public testing::Test {
protected:
    void SetUp() override {
        // Bound and never read: every query waits in its buffer and none is refused.
        server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(server_, 0) << std::strerror(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        ::inet_pton(AF_INET, SILENT_SERVER, &address.sin_addr);
        ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

        std::ofstream(SILENT_RESOLV_CONF) << "nameserver " << SILENT_SERVER << "\noptions timeout:5 attempts:2\n";
        ASSERT_EQ(::mount(SILENT_RESOLV_CONF, RESOLV_CONF, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        mounted_ = true;
    }

    void TearDown() override {
        if (mounted_) ::umount2(RESOLV_CONF, MNT_DETACH);
        if (server_ >= 0) ::close(server_);
    }

private:
    int server_ = -1;
    bool mounted_ = false;
};

struct Outcome {
    bool done = false;
    bool answered = false;
    Clock::duration took{};
};

net::awaitable<void> timed_send(platform::HttpRequest request, std::shared_ptr<Outcome> outcome) {
    platform::HttpClient client;
    auto started = Clock::now();
    auto reply = co_await client.send(std::move(request));
    outcome->took = Clock::now() - started;
    outcome->answered = reply.ok() && reply->status == 200;
    outcome->done = true;
}

}  // namespace

TEST_F(SilentDns, ATransferWhoseNameNeverResolvesEndsOnTimeAndHoldsUpNoOther) {
    test::FakeCloud cloud;
    cloud.reply("GET", "/near", {.body = "here"});
    auto named = std::make_shared<Outcome>();
    auto local = std::make_shared<Outcome>();
    test::run_async(
        [&]() -> net::awaitable<void> {
            auto executor = co_await net::this_coro::executor;
            net::co_spawn(executor,
                          timed_send({.url = "http://cloud-that-never-resolves.example/far", .timeout = 2s}, named),
                          net::detached);
            // Started once the first one's limit has passed, while its name is still resolving.
            co_await runtime::sleep_for(3s);
            net::co_spawn(executor,
                          timed_send({.url = "http://127.0.0.1:" + std::to_string(cloud.plain_port()) + "/near",
                                      .timeout = 30s},
                                     local),
                          net::detached);
            for (auto deadline = Clock::now() + 30s; !(named->done && local->done) && Clock::now() < deadline;) {
                co_await runtime::sleep_for(50ms);
            }
        }(),
        2);
    ASSERT_TRUE(named->done && local->done);
    EXPECT_FALSE(named->answered);
    EXPECT_LT(named->took, 4s) << "a 2 s transfer took " << std::chrono::duration<double>(named->took).count() << " s";
    EXPECT_TRUE(local->answered);
    EXPECT_LT(local->took, 2s) << "a transfer to 127.0.0.1 took " << std::chrono::duration<double>(local->took).count()
                               << " s";
}
