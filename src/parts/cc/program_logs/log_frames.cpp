/*
 * Turns one log line into the text of the frame sent on a program's channel. create_payload parses
 * the line's time, then base64-encodes a compact inner JSON of text and time and wraps it in an
 * outer object. make_log_frame dumps that object and keeps the time string beside it.
 */
#include "parts/cc/program_logs/log_frames.hpp"

#include "platform/base64.hpp"
#include "platform/rfc3339.hpp"

namespace tolvik::parts::cc::program_logs {

namespace {

// A log line is not always valid UTF-8; such bytes become U+FFFD instead of failing the frame.
std::string compact(const auto& json) { return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

Result<nlohmann::json> create_payload(std::string line_text, std::string line_time) {
    auto instant = rfc3339::parse_instant(line_time);
    if (!instant) return fail("invalid log line time \"" + line_time + "\": " + instant.error());
    nlohmann::ordered_json inner;
    inner["body"] = std::move(line_text);
    // This is empty when the instant does not fit a signed 64-bit nanosecond count, and such a
    // line still makes a frame.
    if (auto time = instant->time()) {
        inner["createdAt"] = time->time_since_epoch().count();
    } else {
        inner["createdAt"] = nullptr;
    }
    return nlohmann::json{{"payload", base64::encode_standard(compact(inner))}};
}

Result<channel_manager::manager::LogFrame> make_log_frame(std::string line_text, std::string line_time) {
    auto payload = create_payload(std::move(line_text), line_time);
    if (!payload) return fail(std::move(payload).error());
    return channel_manager::manager::LogFrame{compact(*payload), std::move(line_time)};
}

}  // namespace tolvik::parts::cc::program_logs
