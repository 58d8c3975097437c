// The Docker client against the fake engine: the replies a real engine does not give on
// demand (slow heads, odd error bodies, streams that stop half-way).

#include "platform/docker_client.hpp"
#include "platform/docker_log_stream.hpp"
#include "platform/docker_progress_stream.hpp"
#include "runtime/sleep.hpp"
#include "runtime/watch.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvik::platform {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using test::FakeEngine;
using test::FakeReply;
using test::run_awaitable;

// Requests shared by the tests below; the last member of each holds query parameters, such as
// all=true for the list and follow=true for the log.
const DockerRequest LIST{DockerMethod::Get, {"containers", "json"}, {{"all", "true"}}};
const DockerRequest PULL{DockerMethod::Post, {"images", "create"}};
const DockerRequest LOGS{DockerMethod::Get, {"containers", "p1", "logs"}, {{"follow", "true"}}};

TEST(DockerClient, SendsTheRequestAsTheEngineExpectsIt) {
    FakeEngine engine;
    // Routes on the fake engine carry the /v1.43 API prefix, which the client puts before the path
    // parts itself.
    engine.reply("POST", "/v1.43/containers/create", FakeReply::json(201, {{"Id", "abc"}}));
    DockerClient client(engine.socket_path());
    // The fourth member holds extra headers, which must reach the engine next to the client's own
    // Content-Type.
    DockerRequest create{DockerMethod::Post, {"containers", "create"}, {{"name", "p1"}}, {{"X-Extra", "1"}}};
    // ordered_json keeps the keys in insertion order, which lets the body below be compared as an
    // exact string.
    create.with_json_body(nlohmann::ordered_json{{"Image", "app"}, {"Labels", {{"a", "b"}}}});

    auto reply = run_awaitable(client.send_json(create));
    ASSERT_TRUE(reply.ok()) << reply.error().debug();
    EXPECT_EQ((*reply)["Id"], "abc");

    auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The query parameters are appended to the versioned path.
    EXPECT_EQ(seen[0].target, "/v1.43/containers/create?name=p1");
    EXPECT_EQ(seen[0].body, R"({"Image":"app","Labels":{"a":"b"}})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
}

TEST(DockerClient, SuccessIs2xx101And304AndEveryOtherStatusCarriesTheEnginesMessage) {
    FakeEngine engine;
    DockerClient client(engine.socket_path());
    struct Case {
        FakeReply reply;
        bool ok;
        std::string message;
    };
    // 204, 304, 101 and even 299 count as success, while 300 fails with an empty message. A JSON
    // "message" field becomes the error message, a text body is taken verbatim, and any other JSON
    // body is kept serialised whole.
    const Case cases[] = {
        {FakeReply::empty(204), true, ""},
        {FakeReply::empty(304), true, ""},
        {FakeReply::empty(101), true, ""},
        {FakeReply::json(299, nlohmann::json::array()), true, ""},
        {FakeReply::json(404, {{"message", "No such container: p1"}}), false, "No such container: p1"},
        {FakeReply::text(500, "engine on fire"), false, "engine on fire"},
        {FakeReply::json(409, {{"msg", "other shape"}}), false, R"({"msg":"other shape"})"},
        {FakeReply::empty(300), false, ""},
    };
    for (const auto& c : cases) {
        // Each reply replaces the one before on this route, so each case sees only its own reply.
        engine.reply("GET", "/v1.43/containers/json", c.reply);
        auto reply = run_awaitable(client.send(LIST));
        EXPECT_EQ(reply.ok(), c.ok) << c.reply.status;
        if (!reply.ok()) {
            EXPECT_EQ(reply.error().kind, DockerError::Kind::Status);
            EXPECT_EQ(reply.error().status_code, c.reply.status);
            EXPECT_EQ(reply.error().message, c.message);
        }
    }
}

TEST(DockerClient, AHeadThatNeverComesTimesOutButASlowBodyDoesNot) {
    FakeEngine engine;
    // silence() never sends a response head, so only the client's 200 ms limit can end the wait.
    engine.reply("GET", "/v1.43/containers/json", FakeReply::silence());
    DockerClient client(engine.socket_path(), std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    auto reply = run_awaitable(client.send(LIST));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, DockerError::Kind::Timeout);
    // The loose five-second bound shows that the limit, not some later failure, ended the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The head is in time; the body keeps coming well after the limit and is still read.
    auto stream = engine.stream("GET", "/v1.43/containers/p1/logs");
    // The same 200 ms client is reused; the feeder sends the body 400 ms after the stream opens,
    // well past the limit that covered the head.
    std::thread feeder([&] {
        stream->wait_until_open(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stream->send(test::multiplexed_frame(1, "late\n"));
        stream->end();
    });
    auto frames = run_awaitable([&]() -> net::awaitable<Result<std::vector<LogFrame>, DockerError>> {
        auto opened = co_await client.open_stream(LOGS);
        // next() yields a Result holding an optional frame: an error is a broken stream, and an
        // empty optional is a clean end.
        if (!opened) co_return fail(opened.error());
        LogFrameStream logs(std::move(*opened), LogFraming::Multiplexed);
        std::vector<LogFrame> all;
        for (;;) {
            auto frame = co_await logs.next();
            if (!frame) co_return fail(frame.error());
            if (!*frame) co_return all;
            all.push_back(**frame);
        }
    }());
    // Joined only after the reader has returned, which it can do only once the feeder has called
    // end().
    feeder.join();
    ASSERT_TRUE(frames.ok()) << frames.error().debug();
    EXPECT_EQ(*frames, (std::vector<LogFrame>{{LogSource::Stdout, "late\n"}}));
}

TEST(DockerClient, AMissingSocketFailsAtTheFirstRequestOnly) {
    test::TempDir dir;
    // The constructor does not connect, so the missing socket shows up only as a Connect error on
    // the first send.
    DockerClient client((dir / "no.sock").string());  // building it touches nothing
    auto reply = run_awaitable(client.send(LIST));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, DockerError::Kind::Connect);
}

TEST(DockerClient, RepliesThatAreNotWhatTheyClaimFailCleanly) {
    FakeEngine engine;
    DockerClient client(engine.socket_path());

    // The status and content type claim JSON, but the body is cut off, so send_json fails with the
    // Json kind.
    engine.reply("GET", "/v1.43/containers/json", FakeReply::text(200, "[1,", "application/json"));
    auto not_json = run_awaitable(client.send_json(LIST));
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error().kind, DockerError::Kind::Json);

    // A log that stops in the middle of a frame is a broken stream, not an ended one.
    engine.reply("GET", "/v1.43/containers/p1/logs",
                 FakeReply::chunked_pieces(200, "application/vnd.docker.multiplexed-stream",
                                           {test::multiplexed_frame(1, "whole\n"),
                                            test::multiplexed_frame(2, "cut short").substr(0, 11)}));
    auto broken = run_awaitable([&]() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> outcomes;
        auto opened = co_await client.open_stream(LOGS);
        if (!opened) co_return outcomes;
        LogFrameStream logs(std::move(*opened), LogFraming::Multiplexed);
        for (;;) {
            auto frame = co_await logs.next();
            if (!frame) {
                outcomes.push_back("error");
                co_return outcomes;
            }
            if (!*frame) co_return outcomes;
            outcomes.push_back((*frame)->payload);
        }
    }());
    EXPECT_EQ(broken, (std::vector<std::string>{"whole\n", "error"}));
}

TEST(DockerClient, ProgressItemsArriveOneByOneIncludingErrorItems) {
    FakeEngine engine;
    // An item carrying an "error" field is still delivered as an ordinary item, not as a stream
    // failure.
    std::string two_items = test::progress_item({{"status", "Pulling"}}) + test::progress_item({{"error", "denied"}});
    engine.reply("POST", "/v1.43/images/create",
                 FakeReply::chunked_pieces(200, "application/json", {two_items.substr(0, 7), two_items.substr(7)}));
    DockerClient client(engine.socket_path());
    auto items = run_awaitable([&]() -> net::awaitable<std::vector<nlohmann::json>> {
        std::vector<nlohmann::json> all;
        auto opened = co_await client.open_stream(PULL);
        if (!opened) co_return all;
        ProgressStream progress(std::move(*opened));
        // The loop stops on a failed Result; inside, an empty optional marks the end of the
        // stream.
        while (auto item = co_await progress.next()) {
            if (!*item) break;
            all.push_back(**item);
        }
        co_return all;
    }());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["error"], "denied");
}

// A reader stopped while it waits for the next frame, as a log tail is stopped by its
// shutdown signal: the stop wins at once, and the stream carries on afterwards with
// nothing lost or duplicated.
TEST(DockerClient, CancellingAWaitingStreamReadLeavesTheStreamIntact) {
    FakeEngine engine;
    auto stream = engine.stream("GET", "/v1.43/containers/p1/logs", 200,
                                {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
    DockerClient client(engine.socket_path());
    // A Watch used as the shutdown signal; setting it to true wakes the receiver subscribed below.
    auto stop = runtime::Watch<bool>::create(false);

    // The expectation shows that the payload comes out unchanged, leading timestamp text included.
    std::string frame = test::multiplexed_frame(1, "2024-05-01T12:00:00Z second\n");
    std::thread feeder([&] {
        stream->wait_until_open(std::chrono::seconds(5));
        // The first frame arrives whole with only the first 5 bytes of the second, so the reader
        // is waiting inside a frame when the stop comes.
        stream->send(test::multiplexed_frame(1, "first\n") + frame.substr(0, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop->set(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The rest of the second frame is sent only after the stop, to the reader that carries on
        // with the same stream.
        stream->send(frame.substr(5));
        stream->end();
    });
    auto outcome = run_awaitable([&]() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto opened = co_await client.open_stream(LOGS);
        if (!opened) co_return seen;
        // The framing is chosen from the Content-Type the fake stream was opened with, which is
        // the multiplexed type.
        LogFrameStream logs(std::move(*opened), log_framing_of_content_type(opened->header("Content-Type")));
        auto receiver = stop->subscribe();
        for (;;) {
            // The awaitable || operator runs both waits and returns a variant. Whichever finishes
            // first wins and the other is cancelled, and index 1 means the stop signal changed.
            auto next = co_await (logs.next() || receiver.changed());
            if (next.index() == 1) {
                seen.push_back("stopped");
                break;
            }
            auto& frame = std::get<0>(next);
            if (!frame || !*frame) co_return seen;
            seen.push_back((*frame)->payload);
        }
        // The same LogFrameStream goes on after the cancelled read. The 5 bytes it already holds
        // must be kept, so that the second frame comes out exactly once and whole.
        for (;;) {
            auto frame = co_await logs.next();
            if (!frame) {
                seen.push_back(frame.error().debug());
                co_return seen;
            }
            if (!*frame) co_return seen;
            seen.push_back((*frame)->payload);
        }
    }());
    feeder.join();
    EXPECT_EQ(outcome, (std::vector<std::string>{"first\n", "stopped", "2024-05-01T12:00:00Z second\n"}));
}

// The frames that one read brought are taken without waiting, in order; the part of a
// frame still on its way, and bytes that are no frame, are left to next(), which waits for
// the rest or reports the fault.
TEST(DockerClient, FramesAlreadyReadAreTakenWithoutWaitingAndTheRestIsLeftToNext) {
    FakeEngine engine;
    auto stream = engine.stream("GET", "/v1.43/containers/p1/logs", 200,
                                {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
    DockerClient client(engine.socket_path());
    const std::string fourth = test::multiplexed_frame(1, "fourth\n");
    // Nine bytes that the decoder must reject, as the fault text expected at the end shows.
    const std::string no_frame("\x07\0\0\0\0\0\0\x01x", 9);
    // Holds back the rest of the fourth frame until the reader has emptied what it holds after its
    // first next().
    std::promise<void> looked;
    std::thread feeder([&] {
        stream->wait_until_open(std::chrono::seconds(5));
        stream->send(test::multiplexed_frame(1, "first\n") + test::multiplexed_frame(2, "second\n") +
                     test::multiplexed_frame(1, "third\n") + fourth.substr(0, 5));
        // The rest only once the client has looked at what it holds.
        looked.get_future().wait_for(std::chrono::seconds(10));
        stream->send(fourth.substr(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stream->send(no_frame);
        stream->end();
    });
    auto outcome = run_awaitable([&]() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto opened = co_await client.open_stream(LOGS);
        if (!opened) co_return seen;
        LogFrameStream logs(std::move(*opened), LogFraming::Multiplexed);
        // Everything of the first send has reached the socket by now, for one read.
        co_await runtime::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 2; ++i) {
            auto frame = co_await logs.next();
            if (!frame || !*frame) co_return seen;
            seen.push_back((*frame)->payload);
            // buffered() hands out frames already decoded, without waiting, and returns nothing
            // once only the partial fourth frame is left.
            for (auto more = logs.buffered(); more; more = logs.buffered()) seen.push_back("buffered " + more->payload);
            // Set only after the first round, so the second next() must wait on the socket for the
            // rest of the fourth frame.
            if (i == 0) looked.set_value();
        }
        // The third read meets the rejected bytes and reports the fault, which text() turns into
        // the message compared below.
        auto fault = co_await logs.next();
        seen.push_back(fault ? "no fault" : fault.error().text());
        co_return seen;
    }());
    feeder.join();
    EXPECT_EQ(outcome, (std::vector<std::string>{"first\n", "buffered second\n", "buffered third\n", "fourth\n",
                                                 "error talking to the Docker engine: log frame with unknown stream type 7"}));
}

// A cancellation that lands while the read waits on the engine's socket is a cancellation
// (operation_aborted, as from any cancelled wait), not a broken stream, and the stream
// goes on afterwards.
TEST(DockerClient, ACancelledSocketReadEndsAsACancellation) {
    FakeEngine engine;
    auto stream = engine.stream("GET", "/v1.43/containers/p1/logs", 200,
                                {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
    DockerClient client(engine.socket_path());
    auto outcome = run_awaitable([&]() -> net::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto opened = co_await client.open_stream(LOGS);
        if (!opened) co_return seen;
        LogFrameStream logs(std::move(*opened), LogFraming::Multiplexed);
        auto executor = co_await net::this_coro::executor;

        // The engine has sent nothing, so the read is waiting on the socket when the
        // cancellation comes.
        net::cancellation_signal cancel;
        std::optional<std::string> ended;
        // The read runs in a separate coroutine bound to a cancellation slot, so that the signal
        // reaches only that socket wait.
        net::co_spawn(
            executor,
            [&]() -> net::awaitable<void> {
                try {
                    auto frame = co_await logs.next();
                    ended = frame ? std::string("a frame") : "error: " + frame.error().debug();
                } catch (const boost::system::system_error& e) {
                    ended = e.code() == net::error::operation_aborted ? std::string("cancelled") : e.what();
                }
            },
            net::bind_cancellation_slot(cancel.slot(), net::detached));
        // Ten turns of the executor let the spawned coroutine reach its wait on the socket before
        // the cancellation is sent.
        for (int i = 0; i < 10; ++i) co_await net::post(executor, net::use_awaitable);
        cancel.emit(net::cancellation_type::terminal);
        while (!ended) co_await net::post(executor, net::use_awaitable);
        seen.push_back(*ended);

        // Sent after the cancellation; reading it through the same logs object shows that the
        // stream is still usable.
        stream->send(test::multiplexed_frame(1, "after\n"));
        auto frame = co_await logs.next();
        seen.push_back(frame && *frame ? (*frame)->payload : "no frame");
        co_return seen;
    }());
    EXPECT_EQ(outcome, (std::vector<std::string>{"cancelled", "after\n"}));
}

}  // namespace
}  // namespace tolvik::platform
