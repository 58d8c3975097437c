// The log-stream demultiplexer: the frames cut from the bytes are the same however the
// bytes are split into pieces, at every byte boundary, in both framings.
#include "platform/docker_log_stream.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform = tolvik::platform;

namespace {

// Frames up to the first error, and whether one came.
struct Cut {
    std::vector<platform::LogFrame> frames;
    bool failed = false;
    bool operator==(const Cut&) const = default;
};

void drain(platform::LogFrameDecoder& decoder, Cut& cut) {
    while (!cut.failed) {
        auto frame = decoder.next();
        if (!frame) {
            cut.failed = true;
        } else if (!*frame) {
            return;
        } else {
            cut.frames.push_back(std::move(**frame));
        }
    }
}

Cut cut_in_two(platform::LogFraming framing, std::string_view bytes, std::size_t at) {
    platform::LogFrameDecoder decoder(framing);
    Cut cut;
    decoder.feed(bytes.substr(0, at));
    drain(decoder, cut);
    decoder.feed(bytes.substr(at));
    drain(decoder, cut);
    return cut;
}

// Raw frames are the pieces as they came, so only their bytes in order must agree.
std::string joined(const Cut& cut) {
    std::string all;
    for (const auto& frame : cut.frames) all += frame.payload;
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto whole = cut_in_two(platform::LogFraming::Multiplexed, bytes, bytes.size());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (cut_in_two(platform::LogFraming::Multiplexed, bytes, at) != whole) std::abort();
    }
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        auto raw = cut_in_two(platform::LogFraming::Raw, bytes, at);
        if (raw.failed || joined(raw) != bytes) std::abort();
    }
    return 0;
}
