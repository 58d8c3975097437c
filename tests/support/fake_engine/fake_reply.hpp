#pragma once
// What the fake engine answers to one request.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvik::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body goes out chunked, one chunk per piece, and `body` is unused.
    std::vector<std::string> chunks;
    bool chunked = false;
    // The request is read and then left without an answer for as long as the engine lives.
    bool head_never_comes = false;
    // The reply goes out this long after the request was read.
    std::chrono::milliseconds head_delay{0};
    // The reply waits until the test lets the held replies go (FakeEngine::release_held).
    bool held = false;

    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    static FakeReply empty(int status);
    static FakeReply chunked_pieces(int status, std::string content_type, std::vector<std::string> pieces);
    static FakeReply silence();
    // This reply, sent only once `delay` has passed since the request.
    FakeReply after(std::chrono::milliseconds delay) const;
    // This reply, sent only once the test has let the held replies go.
    FakeReply held_back() const;
};

// A multiplexed log frame: the 8-byte header and the payload.
std::string multiplexed_frame(std::uint8_t stream_type, const std::string& payload);
// One pull progress item as the engine writes it.
std::string progress_item(const nlohmann::json& item);

// A chunked reply that the test feeds piece by piece while the client reads it.
class FakeStream {
public:
    void send(std::string piece);
    void end();
    // Waits until a request has been answered with this stream's head.
    bool wait_until_open(std::chrono::milliseconds timeout);

    // The engine's side.
    struct Taken {
        std::vector<std::string> pieces;
        bool ended = false;
    };
    Taken take();
    void set_wake(std::function<void()> wake);
    void mark_open();

    int status = 200;
    Headers headers;

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::deque<std::string> pieces_;
    bool ended_ = false;
    bool open_ = false;
    std::function<void()> wake_;
};

}  // namespace tolvik::test
