#pragma once
// Program-state reports: for every program the cloud assigns to this device, whether its
// container exists here and in which state. Sent every few seconds while online, and when
// the cloud asks for an overview.

#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "platform/json_record.hpp"
#include "platform/result.hpp"
#include "runtime/fair_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvik::parts::cc::program_state {

inline constexpr std::chrono::milliseconds REPORT_PERIOD{5000};
inline constexpr std::string_view REPORT_STATUS_PATH = "/agent/authenticated/programs/report-status";

struct ProgramOverview {
    std::string id;
    std::string name;
    std::string state;                     // the container's state, or "not-deployed"
    std::optional<std::int64_t> created_at;  // Unix seconds; null without a container
};

struct ProgramOverviewResponse {
    std::vector<ProgramOverview> programs;
};

struct ReportSettings {
    api::ApiSettings api{};
    std::chrono::milliseconds period = REPORT_PERIOD;
};

// One entry per device program, in the cloud's order, matched to containers by exact name.
ProgramOverviewResponse build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                               const deploy::ProgramStatuses& containers);

// The report timer: a report on every tick while online. Runs until cancelled.
boost::asio::awaitable<void> send_program_state_to_cloud(runtime::Shared<cc_global::ConnectionMode> connection_mode,
                                                         ReportSettings settings = {});

// One report; failures are logged and end it.
boost::asio::awaitable<void> handle_request_program_overview_message(ReportSettings settings = {});
boost::asio::awaitable<void> send_local_program_state_to_cloud(ReportSettings settings = {});
boost::asio::awaitable<Result<void>> push_local_programs_state_to_cloud(ReportSettings settings = {});

}  // namespace tolvik::parts::cc::program_state

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_state::ProgramOverview> {
    using T = tolvik::parts::cc::program_state::ProgramOverview;
    static constexpr std::string_view name = "ProgramOverview";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("id", &T::id), tolvik::json::required("name", &T::name),
                        tolvik::json::required("state", &T::state), tolvik::json::required("createdAt", &T::created_at));
};

template <>
struct tolvik::json::Record<tolvik::parts::cc::program_state::ProgramOverviewResponse> {
    using T = tolvik::parts::cc::program_state::ProgramOverviewResponse;
    static constexpr std::string_view name = "ProgramOverviewResponse";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("programs", &T::programs));
};
