// The cloud may grant one program two channels under different names. A tail's record of
// what it delivered must name the connection its frames actually went on: when that one
// breaks and is replaced while the other stays, the next tail goes back and sends again
// what the broken connection may have swallowed.

#include "integration/program_logs/log_tail_fixture.hpp"
#include "runtime/watch.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gmock/gmock.h>

namespace tolvik::test {
namespace {

using parts::cc::program_logs::program_tail_task;

class TwoGrants : public FakeEngineTailTest {
protected:
    void SetUp() override {
        FakeEngineTailTest::SetUp();
        program_id = "twice";
        settings.docker_host = "unix://" + engine.socket_path();
        settings.backtrack_wait = 100ms;
        settings.flush_period = 200ms;
        engine.reply("GET", "/v1.43/containers/twice/json",
                     FakeReply::json(200, {{"State", {{"Running", true}}}, {"Config", {{"Tty", false}}}}));
    }

    void TearDown() override {
        if (stop) stop->set(true);
        if (tail.valid()) { EXPECT_EQ(tail.wait_for(20s), std::future_status::ready); }
        FakeEngineTailTest::TearDown();
    }

    std::shared_ptr<FakeStream> start_tail() {
        auto stream = engine.stream("GET", "/v1.43/containers/twice/logs", 200,
                                    {{"Content-Type", "application/vnd.docker.multiplexed-stream"}});
        stop = runtime::Watch<bool>::create(false);
        tail = tasks->start(program_tail_task(program_id, channel_manager, stop->subscribe(), settings));
        EXPECT_TRUE(stream->wait_until_open(5s));
        return stream;
    }

    void stop_tail() {
        stop->set(true);
        ASSERT_EQ(tail.wait_for(5s), std::future_status::ready);
    }

    std::vector<std::string> bodies_on(const std::vector<std::shared_ptr<FakeWsPeer>>& channels) {
        std::vector<std::string> bodies;
        for (const auto& channel : channels) {
            for (const auto& line : forwarded(*channel)) bodies.push_back(line.body);
        }
        return bodies;
    }

    FakeEngine engine;
    std::shared_ptr<runtime::Watch<bool>> stop;
    std::future<void> tail;
};

TEST_F(TwoGrants, WhenTheConnectionThatCarriedALineIsReplacedTheNextTailSendsItAgain) {
    // Opened in this order, the second grant is the one a scan of the table meets first.
    auto named = open_channel(channel_manager::manager::program_channel_name(program_id));
    auto spare = open_channel("spare-channel-of-twice");
    ASSERT_TRUE(named && spare);

    auto stream = start_tail();
    stream->send(multiplexed_frame(1, "2030-01-01T00:02:00.5Z one\n"));
    ASSERT_TRUE(eventually([&] { return bodies_on({named, spare}).size() == 1; }, 5s));
    ASSERT_NO_FATAL_FAILURE(stop_tail());

    // The connection that carried the line breaks (what it took may never reach the cloud)
    // and the same grant is opened afresh; the other connection stays as it was.
    bool on_named = !forwarded(*named).empty();
    auto carrier = on_named ? named : spare;
    auto other = on_named ? spare : named;
    carrier->drop();
    auto replacement = open_channel(on_named ? channel_manager::manager::program_channel_name(program_id)
                                     : std::string("spare-channel-of-twice"),
                            2);
    ASSERT_TRUE(replacement);

    auto next = start_tail();
    next->send(multiplexed_frame(1, "2030-01-01T00:02:00.5Z one\n") + multiplexed_frame(1, "2030-01-01T00:02:01Z two\n"));
    ASSERT_TRUE(eventually([&] { return !bodies_on({other, replacement}).empty(); }, 5s));
    std::this_thread::sleep_for(3 * settings.flush_period);
    EXPECT_THAT(bodies_on({other, replacement}), ::testing::ElementsAre("one\n", "two\n"))
        << "carried first by the " << (on_named ? "named" : "spare") << " connection";
}

}  // namespace
}  // namespace tolvik::test
