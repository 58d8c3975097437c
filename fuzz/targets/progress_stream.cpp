// The engine's pull progress, a stream of JSON items: the items cut from the bytes are the
// same however the bytes are split into pieces, at every byte boundary.
#include "platform/docker_progress_stream.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

struct Cut {
    std::vector<nlohmann::json> items;
    bool failed = false;
    bool operator==(const Cut&) const = default;
};

void drain(tolvik::platform::JsonItemDecoder& decoder, Cut& cut, bool at_end) {
    while (!cut.failed) {
        auto item = decoder.next(at_end);
        if (!item) {
            cut.failed = true;
        } else if (!*item) {
            return;
        } else {
            cut.items.push_back(std::move(**item));
        }
    }
}

Cut cut_in_two(std::string_view bytes, std::size_t at) {
    tolvik::platform::JsonItemDecoder decoder;
    Cut cut;
    decoder.feed(bytes.substr(0, at));
    drain(decoder, cut, false);
    decoder.feed(bytes.substr(at));
    drain(decoder, cut, true);
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto whole = cut_in_two(bytes, bytes.size());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (cut_in_two(bytes, at) != whole) std::abort();
    }
    return 0;
}
