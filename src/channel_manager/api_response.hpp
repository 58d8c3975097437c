#pragma once
// The channel grants the cloud hands out: which per-program log channels exist, and where.

#include "platform/json_record.hpp"

#include <string>

namespace tolvik::channel_manager::api_response {

struct ChannelType {
    // Only "program-log-channel" is accepted when a channel is opened.
    std::string type;
    std::string program_id;
};

struct ChannelGrant {
    // Opened exactly as given.
    std::string url;
    // The channel's key in the managed-channel table.
    std::string channel_name;
    ChannelType channel_type;
};

}  // namespace tolvik::channel_manager::api_response

template <>
struct tolvik::json::Record<tolvik::channel_manager::api_response::ChannelType> {
    using T = tolvik::channel_manager::api_response::ChannelType;
    static constexpr std::string_view name = "ChannelType";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("type", &T::type),
                                                   tolvik::json::required("programId", &T::program_id));
};

template <>
struct tolvik::json::Record<tolvik::channel_manager::api_response::ChannelGrant> {
    using T = tolvik::channel_manager::api_response::ChannelGrant;
    static constexpr std::string_view name = "ChannelGrant";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("url", &T::url),
                                                   tolvik::json::required("channelName", &T::channel_name),
                                                   tolvik::json::required("channelType", &T::channel_type));
};
