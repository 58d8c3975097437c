/*
 * Holds a web-socket reader's pending entries in order. It counts only data frames and their
 * bytes, for the capacity checks. Control frames that arrive after the last data frame are merged,
 * one entry per kind, so a run of pings cannot fill the queue.
 */
#include "platform/websocket_queue.hpp"

#include <utility>

namespace tolvik::platform {

void WsFrameQueue::push_data(WsFrame frame) {
    ++data_frames_;
    data_bytes_ += frame.data.size();
    entries_.push_back(std::move(frame));
}

void WsFrameQueue::push_control(WsFrameKind kind, std::string_view payload) {
    // At most one entry per control kind sits behind the last data frame.
    for (auto entry = entries_.rbegin(); entry != entries_.rend() && is_control(entry->kind); ++entry) {
        if (entry->kind == kind) {
            ++entry->count;
            entry->data.assign(payload);
            return;
        }
    }
    entries_.push_back({kind, std::string(payload)});
}

std::optional<WsFrame> WsFrameQueue::pop() {
    if (entries_.empty()) return std::nullopt;
    WsFrame frame = std::move(entries_.front());
    entries_.pop_front();
    // Control entries were never counted, so only data frames are subtracted.
    if (!is_control(frame.kind)) {
        --data_frames_;
        data_bytes_ -= frame.data.size();
    }
    return frame;
}

}  // namespace tolvik::platform
