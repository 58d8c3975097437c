/*
 * Integration tests for the periodic online check. The check probes the fake cloud's login route,
 * moves a shared ConnectionMode cell between Autonomous and Online, logs each transition, and
 * starts a hook task on every return to online. RunningCheck spawns the check on a task strand
 * over a private io_context that two threads run. It stops the check by setting a Watch flag that
 * the check is raced against. The fixture supplies the trusted CA, the fake cloud, a device built
 * from the cloud's URL, and a mode cell that starts Autonomous. read_mode reads that cell once the
 * check has stopped.
 */
#include "parts/cc/online_check.hpp"

#include "integration/api/api_fixture.hpp"
#include "runtime/task_strand.hpp"
#include "runtime/watch.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using namespace tolvik;
namespace net = boost::asio;
using parts::cc::cc_global::ConnectionMode;
using test::FakeCloud;
using test::Reply;
using Clock = std::chrono::steady_clock;

namespace {

const std::string LOGIN = "/agent/authenticate";
// A login body the check accepts as success. It is queued once for every probe meant to find the
// agent online.
const std::string GOOD_LOGIN = R"({"commandAndControlChannel":{"channel":"/c","token":"t"}})";
// Exact texts compared against the captured INFO records.
const std::string TO_ONLINE = "INFO: Transitioning from autonomous mode to online mode.";
const std::string TO_AUTONOMOUS = "INFO: Transitioning from online mode to autonomous mode.";

// The task the check starts on a return to online: it counts its starts. It keeps its
// counter in its own frame, as such a task must not rely on the hook outliving it.
net::awaitable<void> count_start(std::shared_ptr<std::atomic<int>> starts) {
    ++*starts;
    co_return;
}

// Runs the online check on two threads until the object is destroyed.
class RunningCheck {
public:
    RunningCheck(runtime::Shared<ConnectionMode> mode, parts::api::ApiSettings settings,
                 std::chrono::steady_clock::duration period)
        : stop_(runtime::Watch<bool>::create(false)) {
        // A copy of the shared counter goes into the hook, so the hook and every task it starts
        // keep the counter alive themselves.
        auto starts = starts_;
        parts::cc::cc_handler::OnlineAgainTask hook = [starts] { return count_start(starts); };
        auto check = run(std::move(mode), std::move(hook), std::move(settings), period, stop_);
        // The future lets the destructor wait until the check coroutine has ended.
        done_ = net::co_spawn(runtime::task_strand(io_.get_executor()), std::move(check), net::use_future);
        // Two threads run the context, so the check and the tasks it starts may run at the same
        // time; this is why the counter is atomic.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RunningCheck() {
        // Setting the flag ends the check through the || race. get() then waits for the coroutine
        // and rethrows anything it threw, and the threads are joined afterwards.
        stop_->set(true);
        done_.get();
        for (auto& thread : threads_) thread.join();
    }

    int tunnel_update_starts() const { return starts_->load(); }

    // The update is spawned right after the transition is logged, so it may start a moment
    // after the line appears.
    bool wait_for_tunnel_update_starts(int count, std::chrono::steady_clock::duration limit) const {
        // Polls every 10 ms. On timeout it returns false instead of failing, so the caller decides
        // what a shortfall means.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (starts_->load() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    static net::awaitable<void> run(runtime::Shared<ConnectionMode> mode, parts::cc::cc_handler::OnlineAgainTask hook,
                                    parts::api::ApiSettings settings, std::chrono::steady_clock::duration period,
                                    std::shared_ptr<runtime::Watch<bool>> stop) {
        auto stopped = stop->subscribe();
        // Whichever side finishes first cancels the other, so setting the stop flag is what ends
        // the check.
        co_await (parts::cc::cc_handler::periodically_check_online_state(std::move(mode), std::move(hook),
                                                                         std::move(settings), period) ||
                  stopped.changed());
    }

    // Declared first so that it is destroyed last, after the future and the already joined
    // threads.
    net::io_context io_;
    std::shared_ptr<runtime::Watch<bool>> stop_;
    // The hook's tasks increment this on the io threads while the test thread reads it.
    std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
    std::future<void> done_;
    std::vector<std::thread> threads_;
};

// Takes the cell's lock inside a coroutine and returns a copy of the mode.
ConnectionMode read_mode(const runtime::Shared<ConnectionMode>& mode) {
    return test::run_async([](runtime::Shared<ConnectionMode> mode) -> net::awaitable<ConnectionMode> {
        co_return *(co_await mode->lock());
    }(mode));
}

class OnlineCheckTest : public testing::Test {
protected:
    void SetUp() override { test::log_everything_but_the_http_client(); }

    test::TrustTestCa trust;
    FakeCloud cloud;
    // Must follow cloud, because members are initialized in declaration order and this one reads
    // the cloud's URL.
    test::ApiDevice device{cloud.api_base_url()};
    // Starting Autonomous makes the first successful login count as a return to online.
    runtime::Shared<ConnectionMode> mode = runtime::make_shared_cell(ConnectionMode::Autonomous);
};

}  // namespace

TEST_F(OnlineCheckTest, EveryReturnToOnlineLogsOnceAndStartsOneTunnelUpdate) {
    // online, online, refused, unreadable, online, online, then refused for good
    for (const Reply& reply : std::vector<Reply>{{.body = GOOD_LOGIN},
                                                 {.body = GOOD_LOGIN},
                                                 {.status = 503},
                                                 {.status = 200, .body = "{"},
                                                 {.body = GOOD_LOGIN},
                                                 {.body = GOOD_LOGIN}}) {
        // The replies are queued in order, one per login. Once all six are used, the 401 installed
        // next answers every later login.
        cloud.reply_once("POST", LOGIN, reply);
    }
    cloud.reply("POST", LOGIN, Reply{.status = 401, .body = R"({"message":"revoked"})"});
    log::Capture capture;
    int starts = 0;
    {
        RunningCheck check(mode, device.settings, 50ms);
        // Waiting for eight logins means the six queued replies plus at least two refused ones
        // have been sent.
        ASSERT_TRUE(cloud.wait_for_request("POST", LOGIN, 20s, 8));
        // Waiting for this record ensures that a refused reply was handled, not merely requested.
        ASSERT_TRUE(capture.wait_for("DEBUG: Error: revoked", 5s));
        // The result is ignored here; the exact count is asserted below, after the check has
        // stopped.
        check.wait_for_tunnel_update_starts(2, 5s);
        starts = check.tunnel_update_starts();
    }
    // Trace of the replies: the first good login goes to online, the second changes nothing, the
    // 503 goes to autonomous, and "{" changes nothing. The next good login goes to online again,
    // the one after changes nothing, and the 401 goes to autonomous. That gives four alternating
    // lines.
    EXPECT_EQ(test::records_starting(capture, "INFO: "),
              (std::vector<std::string>{TO_ONLINE, TO_AUTONOMOUS, TO_ONLINE, TO_AUTONOMOUS}));
    // Starts follow transitions, not logins: four good logins produce only two starts.
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(read_mode(mode), ConnectionMode::Autonomous);
}

TEST_F(OnlineCheckTest, TheFirstLoginRunsAtOnce) {
    cloud.reply("POST", LOGIN, Reply{.body = GOOD_LOGIN});
    log::Capture capture;
    auto start = Clock::now();
    {
        // The period is 10 s, far longer than the 5 s wait, so reaching online in time proves that
        // the first probe does not wait for a period.
        RunningCheck check(mode, device.settings, 10s);
        ASSERT_TRUE(capture.wait_for(TO_ONLINE, 5s));
        EXPECT_LT(Clock::now() - start, 3s);
        EXPECT_TRUE(check.wait_for_tunnel_update_starts(1, 5s));
        EXPECT_EQ(check.tunnel_update_starts(), 1);
    }
    // Read after the check stopped: with only good logins, the mode stays Online.
    EXPECT_EQ(read_mode(mode), ConnectionMode::Online);
    EXPECT_EQ(test::records_starting(capture, "INFO: "), std::vector<std::string>{TO_ONLINE});
}

TEST_F(OnlineCheckTest, HangingLoginsAreFollowedAtOnceByTheNext) {
    // Logins that run into their time limit, which is longer than the period: the ticks
    // missed meanwhile are due at once, so each probe starts as the previous one ends,
    // never a whole period later.
    constexpr auto period = 1000ms;
    // With a 1200 ms limit and a 1000 ms period, consecutive logins should arrive about 1200 ms
    // apart.
    constexpr auto limit = 1200ms;
    cloud.reply("POST", LOGIN, Reply{.never_answer = true});
    // Set before RunningCheck takes its by-value copy of the settings.
    device.settings.login_timeout = limit;
    log::Capture capture;
    std::vector<Clock::time_point> arrivals;
    {
        RunningCheck check(mode, device.settings, period);
        for (std::size_t nth = 1; nth <= 3; ++nth) {
            ASSERT_TRUE(cloud.wait_for_request("POST", LOGIN, 10s, nth));
            arrivals.push_back(Clock::now());
        }
        // No login succeeded, so no hook task was ever started.
        EXPECT_EQ(check.tunnel_update_starts(), 0);
    }
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        // Half the limit is a tolerance on the lower side. The upper bound, limit plus period,
        // shows that no extra period was waited after a hang ended.
        EXPECT_GT(arrivals[i] - arrivals[i - 1], limit / 2) << i;
        EXPECT_LT(arrivals[i] - arrivals[i - 1], limit + period) << i;
    }
    // Nothing is logged, because the mode never left Autonomous.
    EXPECT_EQ(test::records_starting(capture, "INFO: "), std::vector<std::string>{});
    EXPECT_EQ(read_mode(mode), ConnectionMode::Autonomous);
}
