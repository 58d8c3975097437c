/*
 * Unwraps a broker envelope's payload into command text and builds the acknowledgement sent back
 * for a handled message.
 */
#include "parts/cc/message_envelope.hpp"

#include "platform/base64.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvik::parts::cc::cc_handler {

Result<std::string> MessageEnvelope::decode_payload() const {
    // Decoding fails first on bad base64, then on bytes that are not valid UTF-8. Each error names
    // the step that failed.
    auto bytes = base64::decode_standard(payload);
    if (!bytes.ok()) return fail(fmt::format("Message envelope base64 decode error: {}", bytes.error()));
    if (auto valid = utf8::validate(*bytes); !valid.ok()) {
        return fail(fmt::format("Could not convert decoded bytes to utf8: {}", valid.error()));
    }
    return std::move(bytes).value();
}

std::string acknowledgement(const std::string& message_id) {
    // A map-backed object: the keys come out sorted, so "ack" leads.
    return nlohmann::json{{"messageId", message_id}, {"ack", true}}.dump();
}

}  // namespace tolvik::parts::cc::cc_handler
