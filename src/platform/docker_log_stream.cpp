/*
 * Cuts a followed log's body into frames: LogFrameDecoder keeps the bytes fed to it and cuts whole
 * frames from them, and LogFrameStream reads pieces from a DockerStream into the decoder until a
 * frame appears or the body ends.
 */
#include "platform/docker_log_stream.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tolvik::platform {

namespace net = boost::asio;

namespace {

constexpr std::size_t FRAME_HEADER_SIZE = 8;
constexpr std::string_view RAW_STREAM_TYPE = "application/vnd.docker.raw-stream";

}  // namespace

LogFraming log_framing_of_content_type(std::string_view content_type) {
    return content_type == RAW_STREAM_TYPE ? LogFraming::Raw : LogFraming::Multiplexed;
}

Result<std::optional<LogFrame>> LogFrameDecoder::next() {
    if (pending_.empty()) return std::optional<LogFrame>();
    // In raw framing everything buffered so far becomes one frame, so frames follow the pieces fed
    // between calls.
    if (framing_ == LogFraming::Raw) {
        LogFrame frame{LogSource::Raw, std::move(pending_)};
        pending_.clear();
        return std::optional<LogFrame>(std::move(frame));
    }
    if (pending_.size() < FRAME_HEADER_SIZE) return std::optional<LogFrame>();
    auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(pending_[i]); };
    if (byte(0) > static_cast<std::uint8_t>(LogSource::Stderr)) {
        return fail(fmt::format("log frame with unknown stream type {}", byte(0)));
    }
    // Example: header bytes 01 00 00 00 00 00 01 02 mean stdout with length 0x102 = 258, so the
    // frame needs 266 bytes buffered.
    std::uint64_t length = (std::uint64_t{byte(4)} << 24) | (std::uint64_t{byte(5)} << 16) |
                           (std::uint64_t{byte(6)} << 8) | std::uint64_t{byte(7)};
    if (pending_.size() - FRAME_HEADER_SIZE < length) return std::optional<LogFrame>();
    LogFrame frame{static_cast<LogSource>(byte(0)), pending_.substr(FRAME_HEADER_SIZE, length)};
    pending_.erase(0, FRAME_HEADER_SIZE + length);
    return std::optional<LogFrame>(std::move(frame));
}

net::awaitable<Result<std::optional<LogFrame>, DockerError>> LogFrameStream::next() {
    for (;;) {
        auto frame = decoder_.next();
        if (!frame) co_return fail(DockerError::io(frame.error()));
        if (*frame) co_return std::move(*frame);
        auto piece = co_await stream_.next_piece();
        if (!piece) co_return fail(std::move(piece).error());
        if (!*piece) {
            // Bytes still buffered at the end are an Io error; an end on a frame boundary is the
            // log's normal end.
            if (decoder_.holds_partial_frame()) co_return fail(DockerError::io("the log ended in the middle of a frame"));
            co_return std::optional<LogFrame>();
        }
        decoder_.feed(**piece);
    }
}

std::optional<LogFrame> LogFrameStream::buffered() {
    auto frame = decoder_.next();
    // A decoding error is dropped here, but the decoder keeps its bytes, so the next call of
    // next() reports it again.
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace tolvik::platform
