#pragma once
// A followed container log, frame by frame. Containers without a terminal send their
// output multiplexed: each frame has an 8-byte header (the stream type, three zero bytes,
// the payload's length as a big-endian 32-bit number). Containers with a terminal send
// their console raw, without frames: each piece that arrives is one raw frame.

#include "platform/docker_error.hpp"
#include "platform/docker_stream.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvik::platform {

enum class LogFraming { Multiplexed, Raw };

enum class LogSource { Stdin = 0, Stdout = 1, Stderr = 2, Raw };

struct LogFrame {
    LogSource source = LogSource::Raw;
    std::string payload;

    bool operator==(const LogFrame&) const = default;
};

// The framing a reply's Content-Type announces. Older engines announce a raw stream even
// for multiplexed logs, so a caller that has inspected the container (its "Tty") should
// trust that instead.
LogFraming log_framing_of_content_type(std::string_view content_type);

// Cuts frames out of the bytes as they arrive, however the pieces fall.
class LogFrameDecoder {
public:
    explicit LogFrameDecoder(LogFraming framing) : framing_(framing) {}

    void feed(std::string_view bytes) { pending_.append(bytes); }

    // The next whole frame, nothing while one is incomplete, or an error for a header
    // that names no stream.
    Result<std::optional<LogFrame>> next();

    // Whether bytes of an unfinished frame are waiting.
    bool holds_partial_frame() const { return !pending_.empty(); }

private:
    LogFraming framing_;
    std::string pending_;
};

class LogFrameStream {
public:
    LogFrameStream(DockerStream stream, LogFraming framing) : stream_(std::move(stream)), decoder_(framing) {}

    // The next frame; empty when the engine has ended the log. Cancelling a call that is
    // waiting loses nothing: the next call carries on.
    boost::asio::awaitable<Result<std::optional<LogFrame>, DockerError>> next();

    // The next whole frame among the bytes read so far, without waiting: nothing when none
    // is buffered, or when the buffered bytes are no frame (next() then reports it). Not
    // while a call of next() is under way.
    std::optional<LogFrame> buffered();

private:
    DockerStream stream_;
    LogFrameDecoder decoder_;
};

}  // namespace tolvik::platform
