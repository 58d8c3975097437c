/*
 * Builds scripted engine replies and holds the shared state of a live stream. The named
 * constructors start from empty() or text() and set fields, while after() and held_back() return
 * altered copies. The helpers produce length-prefixed frames and CRLF-ended JSON lines. FakeStream
 * is a queue shared under one mutex between the test (send, end, wait_until_open) and the engine's
 * reply coroutine (set_wake, mark_open, take).
 */
#include "support/fake_engine/fake_reply.hpp"

namespace tolvik::test {

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    return text(status, body.dump(), "application/json");
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply reply = empty(status);
    // Replaces the headers with Content-Type alone.
    reply.headers = {{"Content-Type", std::move(content_type)}};
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::empty(int status) {
    FakeReply reply;
    reply.status = status;
    return reply;
}

FakeReply FakeReply::chunked_pieces(int status, std::string content_type, std::vector<std::string> pieces) {
    // The body stays empty, and the content goes out as the given chunks.
    FakeReply reply = text(status, {}, std::move(content_type));
    reply.chunks = std::move(pieces);
    reply.chunked = true;
    return reply;
}

FakeReply FakeReply::silence() {
    FakeReply reply;
    reply.head_never_comes = true;
    return reply;
}

FakeReply FakeReply::after(std::chrono::milliseconds delay) const {
    // Works on a copy, so the original reply is left unchanged.
    FakeReply reply = *this;
    reply.head_delay = delay;
    return reply;
}

FakeReply FakeReply::held_back() const {
    FakeReply reply = *this;
    reply.held = true;
    return reply;
}

std::string multiplexed_frame(std::uint8_t stream_type, const std::string& payload) {
    auto size = static_cast<std::uint32_t>(payload.size());
    // The header is the stream type, three zero bytes, then the size as four big-endian bytes.
    // Type 1 with "hi" gives 01 00 00 00 00 00 00 02 'h' 'i'.
    std::string frame{static_cast<char>(stream_type), 0, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
    return frame + payload;
}

// One JSON item per line, ended by CRLF.
std::string progress_item(const nlohmann::json& item) { return item.dump() + "\r\n"; }

// The wake only posts to the engine's thread, so it is safe under the lock, and the lock
// keeps it from racing with the reply that unhooks it.
void FakeStream::send(std::string piece) {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
    if (wake_) wake_();
}

void FakeStream::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (wake_) wake_();
}

bool FakeStream::wait_until_open(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
}

FakeStream::Taken FakeStream::take() {
    std::lock_guard lock(mutex_);
    // Moves the queued pieces out and reads ended in one step under the lock, then empties the
    // queue.
    Taken taken{{pieces_.begin(), pieces_.end()}, ended_};
    pieces_.clear();
    return taken;
}

void FakeStream::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void FakeStream::mark_open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Waiters are notified after the lock is released, and the predicate guards against a missed
    // or spurious wake.
    opened_.notify_all();
}

}  // namespace tolvik::test
