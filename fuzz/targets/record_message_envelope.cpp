// The broker's envelope around every command, and the command text inside it.
#include "parts/cc/message_envelope.hpp"
#include "support/record_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvik::parts::cc::cc_handler::MessageEnvelope;
    tolvik::fuzz::read_records<MessageEnvelope>(data, size);
    auto envelope = tolvik::json::read<MessageEnvelope>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!envelope) return 0;
    [[maybe_unused]] auto command = envelope->decode_payload();
    return 0;
}
