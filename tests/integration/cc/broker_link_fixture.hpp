/*
 * Declares the parts the broker-link tests share. RecordingDispatch gives the link a message
 * callback that stores each message and can be held to keep a handler busy. RunningLink spawns the
 * ping, connect and receive tasks and stops all of them through one Watch flag. BrokerLinkTest
 * owns the trusted CA, the fake cloud, the device, the mode, socket and lost-ping cells the tasks
 * use, and the running link. start builds a RunningLink from those cells; stop, or fixture
 * teardown, destroys it, which waits for the three tasks and empties the command socket before the
 * threads are joined.
 */
#pragma once
// The broker link's three tasks against the fake cloud, with short pauses, a dispatch that
// records what it is given, and a way to stop everything when the test ends.

#include "integration/api/api_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task_strand.hpp"
#include "runtime/watch.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace tolvik::test {

namespace net = boost::asio;
using namespace std::chrono_literals;

inline const std::string LOGIN_PATH = "/agent/authenticate";

// Builds a successful login body; for example, login_reply("/c", "t") gives
// {"commandAndControlChannel":{"channel":"/c","token":"t"}}.
inline std::string login_reply(const std::string& channel, const std::string& token) {
    return nlohmann::json{{"commandAndControlChannel", {{"channel", channel}, {"token", token}}}}.dump();
}

// A dispatch that records every message and, while held, keeps the handler running.
class RecordingDispatch {
public:
    parts::cc::cc_handler::MessageDispatch hook() {
        // Captures the shared state rather than this, so the callback stays valid even if it
        // outlives the RecordingDispatch.
        auto state = state_;
        return [state](std::string message) { return handle(state, std::move(message)); };
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(state_->mutex);
        return state_->messages;
    }
    // Polls every 5 ms, copying the list under the lock each time.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (messages().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Set from the test thread and read by the handler's loop on the io threads, which is why it
    // is atomic.
    void hold(bool on) { state_->held = on; }
    bool handler_running() const { return state_->running; }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::string> messages;
        std::atomic<bool> held = false;
        std::atomic<bool> running = false;
    };

    // Records the message first, then marks itself running and sleeps in 5 ms steps while held. A
    // test can therefore see a message arrive, observe that the handler is still busy, and release
    // it with hold(false).
    static net::awaitable<void> handle(std::shared_ptr<State> state, std::string message) {
        {
            std::lock_guard lock(state->mutex);
            state->messages.push_back(std::move(message));
        }
        state->running = true;
        while (state->held) co_await runtime::sleep_for(5ms);
        state->running = false;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The three tasks on two threads of their own, each on its own strand as in the agent,
// until the object is destroyed.
class RunningLink {
public:
    RunningLink(runtime::Shared<parts::cc::cc_global::ConnectionMode> mode,
                parts::cc::cc_handler::CommandSocket command_socket, parts::cc::cc_handler::LostPings lost_pings,
                parts::cc::cc_handler::MessageDispatch dispatch, parts::cc::cc_handler::BrokerLinkSettings settings)
        : command_socket_(command_socket) {
        using namespace parts::cc::cc_handler;
        // Each task gets a new strand, so the three tasks may run in parallel on the two threads
        // while each task's own steps stay serialized.
        auto spawn = [&](net::awaitable<void> task) {
            auto strand = runtime::task_strand(io_.get_executor());
            // The wrapper lets stop_ end the task through a race, and the future lets the
            // destructor wait for it.
            done_.push_back(net::co_spawn(strand, until_stopped(std::move(task), stop_), net::use_future));
        };
        spawn(ping_task(mode, command_socket, lost_pings, settings));
        spawn(connect_task(mode, command_socket, lost_pings, settings));
        spawn(receive_task(mode, command_socket, std::move(dispatch), lost_pings, settings));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RunningLink() {
        stop_->set(true);
        // get() waits for each task and rethrows anything it threw.
        for (auto& done : done_) done.get();
        // An open link keeps its reader running on these threads until it is let go.
        run_async([](parts::cc::cc_handler::CommandSocket socket) -> net::awaitable<void> {
            (co_await socket->lock())->reset();
        }(command_socket_));
        for (auto& thread : threads_) thread.join();
    }

private:
    static net::awaitable<void> until_stopped(net::awaitable<void> task, std::shared_ptr<runtime::Watch<bool>> stop) {
        using namespace net::experimental::awaitable_operators;
        auto stopped = stop->subscribe();
        // Whichever side finishes first cancels the other.
        co_await (std::move(task) || stopped.changed());
    }

    // Kept so the destructor can empty the socket after the tasks have stopped.
    parts::cc::cc_handler::CommandSocket command_socket_;
    net::io_context io_;
    std::shared_ptr<runtime::Watch<bool>> stop_ = runtime::Watch<bool>::create(false);
    std::vector<std::future<void>> done_;
    std::vector<std::thread> threads_;
};

class BrokerLinkTest : public testing::Test {
protected:
    using ConnectionMode = parts::cc::cc_global::ConnectionMode;

    void SetUp() override { log_everything_but_the_http_client(); }

    parts::cc::cc_handler::BrokerLinkSettings settings() const {
        // Pauses in the tens of milliseconds, so the link's loops run many times within a single
        // test.
        return {.broker_base_url = cloud.broker_base_url(),
                .api = device.settings,
                .ping_pause = 100ms,
                .connect_pause = 50ms,
                .receive_pause = 5ms,
                .frame_wait = 20ms};
    }

    void start(parts::cc::cc_handler::BrokerLinkSettings link_settings) {
        // Each start gets the same mode, socket and lost-ping cells, so their contents carry over
        // from one run to the next.
        running = std::make_unique<RunningLink>(mode, command_socket, lost_pings, dispatch.hook(), link_settings);
    }
    // Destroying the link waits for its tasks and joins its threads.
    void stop() { running.reset(); }

    void set_mode(ConnectionMode value) {
        // Writes the cell under its lock and returns once the write is done.
        run_async([](runtime::Shared<ConnectionMode> cell, ConnectionMode value) -> net::awaitable<void> {
            *(co_await cell->lock()) = value;
        }(mode, value));
    }

    TrustTestCa trust;
    FakeCloud cloud;
    ApiDevice device{cloud.api_base_url()};
    runtime::Shared<ConnectionMode> mode = runtime::make_shared_cell(ConnectionMode::Online);
    parts::cc::cc_handler::CommandSocket command_socket =
        runtime::make_shared_cell(std::optional<platform::WebSocketConnection>{});
    parts::cc::cc_handler::LostPings lost_pings = runtime::make_shared_cell<std::uint16_t>(0);
    RecordingDispatch dispatch;
    // Declared last: the tasks stop before the cells and the cloud go away.
    std::unique_ptr<RunningLink> running;
};

}  // namespace tolvik::test
