#include "platform/websocket_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvik::platform {
namespace {

std::vector<WsFrame> drain(WsFrameQueue& queue) {
    std::vector<WsFrame> out;
    while (auto frame = queue.pop()) out.push_back(*frame);
    return out;
}

TEST(WsFrameQueue, ControlFramesBetweenDataFramesAreCountedPerKindInPlace) {
    WsFrameQueue queue(64, 1024);
    queue.push_control(WsFrameKind::Pong, "");
    queue.push_data({WsFrameKind::Text, "one"});
    // A flood mixing every control kind, in any order, adds one entry per kind.
    for (int i = 0; i < 100000; ++i) {
        queue.push_control(WsFrameKind::Ping, std::to_string(i));
        queue.push_control(i % 2 ? WsFrameKind::Pong : WsFrameKind::Close, "x");
    }
    EXPECT_EQ(queue.entries(), 5u);
    queue.push_data({WsFrameKind::Binary, "two"});
    queue.push_control(WsFrameKind::Ping, "last");

    std::vector<WsFrame> expected{{WsFrameKind::Pong, "", 1},          {WsFrameKind::Text, "one"},
                                  {WsFrameKind::Ping, "99999", 100000}, {WsFrameKind::Close, "x", 50000},
                                  {WsFrameKind::Pong, "x", 50000},      {WsFrameKind::Binary, "two"},
                                  {WsFrameKind::Ping, "last", 1}};
    EXPECT_EQ(drain(queue), expected);
    EXPECT_TRUE(queue.empty());
}

TEST(WsFrameQueue, TakingAControlEntryStartsANewCount) {
    WsFrameQueue queue(64, 1024);
    queue.push_control(WsFrameKind::Ping, "a");
    queue.push_control(WsFrameKind::Ping, "b");
    EXPECT_EQ(queue.pop(), (WsFrame{WsFrameKind::Ping, "b", 2}));
    queue.push_control(WsFrameKind::Ping, "c");
    EXPECT_EQ(queue.pop(), (WsFrame{WsFrameKind::Ping, "c", 1}));
}

TEST(WsFrameQueue, RoomEndsAtTheMostFramesOrBytesWhicheverComesFirst) {
    struct Case {
        std::size_t frame_size;
        std::size_t frames_until_full;
    } cases[] = {
        {1, 4},    // the frame count: 4 frames of 1 byte
        {40, 3},   // the bytes: 120 >= 100 after three
        {500, 1},  // one frame over the byte bound is kept, and fills the queue
    };
    for (const auto& c : cases) {
        WsFrameQueue queue(4, 100);
        std::size_t pushed = 0;
        while (queue.has_room()) {
            queue.push_data({WsFrameKind::Text, std::string(c.frame_size, 'x')});
            ++pushed;
        }
        EXPECT_EQ(pushed, c.frames_until_full) << c.frame_size;
        // Control frames still join while it is full, without taking room.
        for (int i = 0; i < 1000; ++i) queue.push_control(WsFrameKind::Ping, "");
        EXPECT_EQ(queue.entries(), pushed + 1);
        EXPECT_EQ(queue.data_bytes(), pushed * c.frame_size);
        queue.pop();
        EXPECT_TRUE(queue.has_room()) << c.frame_size;
    }
}

}  // namespace
}  // namespace tolvik::platform
