#pragma once
// The body of every record target: the text is read as each of the records, and whatever
// reads must survive being written and read back unchanged.
#include "platform/json_record.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tolvik::fuzz {

template <class T>
void read_record(std::string_view text) {
    auto record = json::read<T>(text);
    if (!record) return;
    auto written = json::write(*record);
    auto again = json::read<T>(written.dump());
    if (!again || json::write(*again) != written) std::abort();
}

template <class... Records>
int read_records(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (read_record<Records>(text), ...);
    return 0;
}

}  // namespace tolvik::fuzz
