#pragma once
// Where the command-and-control link connects: the broker's consumer endpoint for the
// agent's channel, under a subscription of its own.

#include "platform/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvik::parts::cc::cc_handler {

inline constexpr std::uint16_t MAX_LOST_PINGS = 3;
inline constexpr std::uint16_t RECEIVER_QUEUE_SIZE = 50;

// Ten characters drawn uniformly from A-Z, a-z and 0-9.
std::string get_subscription_name();

// BROKER/CHANNEL/SUBSCRIPTION?subscriptionType=Key_Shared&receiverQueueSize=50&token=TOKEN,
// the query pairs form-urlencoded and appended to any query the text already has (a channel
// holding "?x=1" keeps x=1); an error when the text is not a URL.
Result<std::string> broker_link_url(std::string_view broker_base_url, std::string_view channel,
                                    std::string_view subscription_name, std::string_view token);

}  // namespace tolvik::parts::cc::cc_handler
