// The JSON value reader: a document that reads converts and describes itself.
#include "platform/json_value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tolvik::json::parse(text);
    if (!value) return 0;
    // What reads here must read for nlohmann too: both take exactly one JSON value.
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
    tolvik::json::to_nlohmann(*value).dump();
    tolvik::json::to_nlohmann_ordered(*value).dump();
    tolvik::json::describe(*value);
    return 0;
}
