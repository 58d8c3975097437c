#pragma once
// The build reports of a deployment: build-log lines and the final status of a build. Each
// report loads the configuration afresh and uses a client of its own. A report the cloud
// refuses is logged and counts as done; only a report that could not be sent is an error.

#include "parts/api/api.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tolvik::parts::api::add_build_log {

struct BuildLogRequest {
    std::string build_id;
    std::string build_log_type;  // "info" or "error"
    std::string message;
};

struct BuildStatusChangeRequest {
    std::string build_id;
};

// Sends one line; an error line that the cloud accepts also marks the build failed.
boost::asio::awaitable<Result<void>> add_log_to_build_deployment(std::string build_id, std::string message, bool error,
                                                                 ApiSettings settings = {});

boost::asio::awaitable<Result<void>> mark_build_deployment_as_failed(std::string build_id, ApiSettings settings = {});

boost::asio::awaitable<Result<void>> mark_build_deployment_as_completed(std::string build_id,
                                                                        ApiSettings settings = {});

}  // namespace tolvik::parts::api::add_build_log

template <>
struct tolvik::json::Record<tolvik::parts::api::add_build_log::BuildLogRequest> {
    using T = tolvik::parts::api::add_build_log::BuildLogRequest;
    static constexpr std::string_view name = "BuildLogRequest";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("buildId", &T::build_id),
                                                   tolvik::json::required("buildLogType", &T::build_log_type),
                                                   tolvik::json::required("message", &T::message));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::add_build_log::BuildStatusChangeRequest> {
    using T = tolvik::parts::api::add_build_log::BuildStatusChangeRequest;
    static constexpr std::string_view name = "BuildStatusChangeRequest";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("buildId", &T::build_id));
};
