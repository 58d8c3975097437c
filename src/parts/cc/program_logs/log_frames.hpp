#pragma once
// PROGRAM_LOG frames: one web-socket text frame per log line,
//   {"payload":"<base64 of {"body":"<line text>","createdAt":<nanoseconds since the epoch>}>"}
// with "createdAt" null for an instant that a signed 64-bit nanosecond count cannot hold.

#include "channel_manager/manager.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tolvik::parts::cc::program_logs {

// The outer object; fails when the line time is not an RFC 3339 date-time with offset.
Result<nlohmann::json> create_payload(std::string line_text, std::string line_time);

// The frame's text for a line, kept beside the line's time for the batch senders.
Result<channel_manager::manager::LogFrame> make_log_frame(std::string line_text, std::string line_time);

}  // namespace tolvik::parts::cc::program_logs
