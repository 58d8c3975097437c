#pragma once
// The queue between a web-socket connection's reader and whoever holds the connection.
//
// Data frames (text and binary) are kept in arrival order; the reader stops reading while
// the queue holds its most frames or bytes. Control frames (ping, pong, close) arrive in
// the middle of a read, where nothing stops them, so they are counted rather than kept one
// by one: a control frame joins the entry of its kind that came after the last data frame,
// if there is one. A peer's flood of pings then costs one counter, whatever its length.

#include "platform/websocket_frame.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

namespace tolvik::platform {

class WsFrameQueue {
public:
    WsFrameQueue(std::size_t max_frames, std::size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}

    // A whole text or binary message.
    void push_data(WsFrame frame);
    // A ping, pong or close frame with its payload; the entry keeps the latest payload.
    void push_control(WsFrameKind kind, std::string_view payload);
    std::optional<WsFrame> pop();

    // Whether the reader may read another message.
    bool has_room() const { return data_frames_ < max_frames_ && data_bytes_ < max_bytes_; }
    bool empty() const { return entries_.empty(); }
    std::size_t entries() const { return entries_.size(); }
    std::size_t data_bytes() const { return data_bytes_; }

private:
    const std::size_t max_frames_;
    const std::size_t max_bytes_;
    std::deque<WsFrame> entries_;
    std::size_t data_frames_ = 0;
    std::size_t data_bytes_ = 0;
};

}  // namespace tolvik::platform
