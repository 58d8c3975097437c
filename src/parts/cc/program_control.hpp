#pragma once
// The cloud's start, stop and remove messages: each names one program, whose container the
// container operations then act on with a Docker client of its own.

#include "parts/deploy/docker_manager.hpp"
#include "platform/json_record.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tolvik::parts::cc::program_control {

// Read from an object with "programId" or from an array holding just the ID.
struct StopProgramMessage {
    std::string program_id;
};

struct StartProgramMessage {
    std::string program_id;
};

boost::asio::awaitable<void> handle_stop_program_message(json::Value data, runtime::Shared<bool> program_logs_current,
                                                         deploy::DockerManager containers = {});
boost::asio::awaitable<void> handle_start_program_message(json::Value data, runtime::Shared<bool> program_logs_current,
                                                          deploy::DockerManager containers = {});
boost::asio::awaitable<void> handle_remove_program_message(json::Value data,
                                                           runtime::Shared<bool> program_logs_current,
                                                           deploy::DockerManager containers = {});

}  // namespace tolvik::parts::cc::program_control

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_control::StopProgramMessage> {
    using T = tolvik::parts::cc::program_control::StopProgramMessage;
    static constexpr std::string_view name = "StopProgramMessage";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("programId", &T::program_id));
};

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_control::StartProgramMessage> {
    using T = tolvik::parts::cc::program_control::StartProgramMessage;
    static constexpr std::string_view name = "StartProgramMessage";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("programId", &T::program_id));
};
