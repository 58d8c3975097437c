#pragma once
// The numbered lines ("line 1", "line 2", ...) that a program's log channel has carried.
#include "platform/base64.hpp"
#include "support/fake_cloud/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tolvik::test {

struct NumberedLine {
    int number;
    std::int64_t created_at_ns;
};

// The numbered line a frame carries, if any; every text frame must be a PROGRAM_LOG frame.
inline std::optional<NumberedLine> numbered_line(const Frame& frame) {
    static const std::regex numbered("line ([0-9]+)\n?");
    if (frame.kind != FrameKind::Text) return std::nullopt;
    auto outer = nlohmann::json::parse(frame.data);
    auto inner_text = base64::decode_standard(outer.at("payload").get<std::string>());
    EXPECT_TRUE(inner_text) << frame.data;
    if (!inner_text) return std::nullopt;
    auto inner = nlohmann::json::parse(*inner_text);
    std::smatch match;
    auto body = inner.at("body").get<std::string>();
    if (!std::regex_match(body, match, numbered)) return std::nullopt;
    return NumberedLine{std::stoi(match[1]), inner.at("createdAt").get<std::int64_t>()};
}

// The numbered lines among the channel's frames so far, in arrival order.
inline std::vector<NumberedLine> numbered_lines(const FakeWsPeer& channel) {
    std::vector<NumberedLine> lines;
    for (const auto& frame : channel.frames()) {
        if (auto line = numbered_line(frame)) lines.push_back(*line);
    }
    return lines;
}

}  // namespace tolvik::test
