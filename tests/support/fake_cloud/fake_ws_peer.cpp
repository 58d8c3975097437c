/*
 * Keeps the test's view of one web-socket connection: the frames recorded by the cloud's thread,
 * the connected flag and the link used for sending. All of them sit under one mutex, with a
 * condition variable that wakes waiting tests. The connection code attaches a WsLink, records each
 * frame and marks the connection's end, and detach clears the link so that sends, stop_reading and
 * drop reach nothing. A wait scans the whole frame list again on each wakeup, so a frame recorded
 * before the wait began still counts.
 */
#include "support/fake_cloud/fake_cloud.hpp"

namespace tolvik::test {

std::string_view kind_name(FrameKind kind) {
    switch (kind) {
        case FrameKind::Text: return "text";
        case FrameKind::Binary: return "binary";
        case FrameKind::Ping: return "ping";
        case FrameKind::Pong: return "pong";
        case FrameKind::Close: return "close";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

FakeWsPeer::FakeWsPeer(std::string target, HeaderList handshake_headers, bool answer_pings)
    : target_(std::move(target)), handshake_headers_(std::move(handshake_headers)), answer_pings_(answer_pings) {}

std::string FakeWsPeer::target() const { return target_; }

HeaderList FakeWsPeer::handshake_headers() const { return handshake_headers_; }

std::vector<Frame> FakeWsPeer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// done runs under mutex_, so predicates may read frames_ directly. Its result is checked once more
// after the wait, so a match is still reported when the wait ends by timeout or disconnect.
bool FakeWsPeer::wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // No frame can arrive once the connection has ended, so stop waiting then.
    changed_.wait_for(lock, timeout, [&] { return done() || !connected_; });
    return done();
}

std::optional<Frame> FakeWsPeer::wait_for_frame(std::function<bool(const Frame&)> match,
                                                std::chrono::milliseconds timeout) {
    std::optional<Frame> found;
    wait_until(timeout, [&] {
        for (const auto& frame : frames_) {
            if (match(frame)) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<Frame> FakeWsPeer::wait_for_frames(FrameKind kind, std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Frame> found;
    wait_until(timeout, [&] {
        // The predicate runs again on every wakeup, so the list is rebuilt from scratch each time.
        found.clear();
        for (const auto& frame : frames_) {
            // Keeps at most count frames of the kind, earliest first: with count 2 and three pings
            // recorded, the first two are kept and the wait ends.
            if (frame.kind == kind && found.size() < count) found.push_back(frame);
        }
        return found.size() == count;
    });
    return found;
}

void FakeWsPeer::answer_pings(bool on) {
    std::lock_guard lock(mutex_);
    answer_pings_ = on;
}

bool FakeWsPeer::answers_pings() const {
    std::lock_guard lock(mutex_);
    return answer_pings_;
}

void FakeWsPeer::send(FrameKind kind, std::string payload) {
    // Posting under the lock keeps a send from racing the cloud's shutdown.
    std::lock_guard lock(mutex_);
    if (link_) link_->send(kind, std::move(payload));
}

void FakeWsPeer::send_text(std::string text) { send(FrameKind::Text, std::move(text)); }

void FakeWsPeer::send_binary(std::string data) { send(FrameKind::Binary, std::move(data)); }

void FakeWsPeer::send_ping(std::string payload) { send(FrameKind::Ping, std::move(payload)); }

void FakeWsPeer::send_pong(std::string payload) { send(FrameKind::Pong, std::move(payload)); }

void FakeWsPeer::send_close(std::uint16_t code) {
    // Big-endian: 1000, which is 0x03E8, gives the bytes 0x03 then 0xE8, with no reason text.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    send(FrameKind::Close, std::move(payload));
}

void FakeWsPeer::stop_reading() {
    std::lock_guard lock(mutex_);
    if (link_) link_->stop_reading();
}

void FakeWsPeer::drop() {
    std::lock_guard lock(mutex_);
    // Without a link, before attach or after detach, nothing is sent, but the peer still counts as
    // disconnected.
    if (link_) link_->drop();
    // From the cloud's side the connection is over now, whenever the socket actually closes.
    connected_ = false;
    changed_.notify_all();
}

bool FakeWsPeer::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void FakeWsPeer::attach(std::shared_ptr<detail::WsLink> link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
}

void FakeWsPeer::detach() {
    std::lock_guard lock(mutex_);
    link_.reset();
}

void FakeWsPeer::record(Frame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    // Wakes every wait_until caller so it rescans the list with the new frame.
    changed_.notify_all();
}

void FakeWsPeer::mark_disconnected() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    // Wakes waiters so they stop at once instead of running out their timeout.
    changed_.notify_all();
}

}  // namespace tolvik::test
