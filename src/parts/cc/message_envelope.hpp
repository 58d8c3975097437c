#pragma once
// What a text frame from the broker carries: one command message, base64-wrapped, and the
// broker's ID for it, which the acknowledgement sends back.

#include "platform/json_record.hpp"

#include <string>

namespace tolvik::parts::cc::cc_handler {

struct MessageEnvelope {
    std::string message_id;
    std::string payload;

    // The command message text: standard base64 of UTF-8 bytes.
    Result<std::string> decode_payload() const;
};

// The acknowledgement of one handled message: {"ack":true,"messageId":"..."}.
std::string acknowledgement(const std::string& message_id);

}  // namespace tolvik::parts::cc::cc_handler

template <>
struct tolvik::json::Record<tolvik::parts::cc::cc_handler::MessageEnvelope> {
    using T = tolvik::parts::cc::cc_handler::MessageEnvelope;
    static constexpr std::string_view name = "MessageEnvelope";
    static constexpr auto fields =
        std::make_tuple(required("messageId", &T::message_id), required("payload", &T::payload));
};
