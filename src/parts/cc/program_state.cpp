/*
 * Builds one program-state report and sends it to the cloud, either on a timer while online or
 * once on request. The timer loop reads the shared connection mode on each tick and, only in
 * online mode, runs the same report the request path runs. A report lists the local containers,
 * loads the API client, fetches the cloud's device programs, merges both into one entry per
 * program, and POSTs that as ordered JSON with authenticated headers. Any failing step ends the
 * report with an error result that the callers drop, so the next tick starts from scratch.
 */
#include "parts/cc/program_state.hpp"

#include "parts/errors.hpp"
#include "platform/docker_client.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "runtime/interval.hpp"

#include <boost/asio/this_coro.hpp>

namespace tolvik::parts::cc::program_state {

namespace net = boost::asio;

using cc_global::ConnectionMode;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::program_state";

constexpr std::string_view NOT_DEPLOYED = "not-deployed";

}  // namespace

ProgramOverviewResponse build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                               const deploy::ProgramStatuses& containers) {
    ProgramOverviewResponse response;
    for (const auto& program : programs) {
        // Each entry starts as "not-deployed" with no creation time and is only overwritten when a
        // container is found.
        ProgramOverview entry{program.id, program.name, std::string(NOT_DEPLOYED), std::nullopt};
        // The lookup key is the program's id. For programs a and b with only a container for a, a
        // gets its container's state and creation time, and b stays "not-deployed" with a null
        // createdAt.
        if (auto container = containers.find(program.id); container != containers.end()) {
            entry.state = container->second.state;
            entry.created_at = container->second.created_at;
        }
        response.programs.push_back(std::move(entry));
    }
    return response;
}

net::awaitable<void> send_program_state_to_cloud(runtime::Shared<ConnectionMode> connection_mode,
                                                 ReportSettings settings) {
    runtime::Interval interval(co_await net::this_coro::executor, settings.period);
    for (;;) {
        co_await interval.tick();
        // The mode is only read: the report itself runs without any lock.
        bool online = false;
        {
            // The lock is held only for this block, so it is released before the report starts and
            // other holders can change the mode while a slow report runs.
            auto mode = co_await connection_mode->lock();
            online = *mode == ConnectionMode::Online;
        }
        // An offline tick skips the report outright; nothing is queued for later.
        if (online) co_await handle_request_program_overview_message(settings);
    }
}

net::awaitable<void> handle_request_program_overview_message(ReportSettings settings) {
    co_await send_local_program_state_to_cloud(std::move(settings));
}

net::awaitable<void> send_local_program_state_to_cloud(ReportSettings settings) {
    // Failures are logged where they happen; the next report starts from scratch.
    (void)co_await push_local_programs_state_to_cloud(std::move(settings));
}

// GCC 12 false positive: Asio's awaitable frame new (aligned_alloc, inlined) and its delete (std::free) do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
net::awaitable<Result<void>> push_local_programs_state_to_cloud(ReportSettings settings) {
    // Named, not temporaries: GCC 12 destroys temporaries inside a co_await expression twice.
    const deploy::DockerManager manager;
    const auto docker = platform::DockerClient::connect_with_local_defaults();
    // Containers are listed before any cloud call, so an unreachable engine ends the report
    // without contacting the cloud.
    auto containers = co_await manager.list_containers(docker);
    // The container operations log their own failure.
    if (!containers) co_return fail(containers.error().text());

    const auto api = api::AgentApi::load(settings.api);
    if (!api) {
        log::error(LOG_TARGET, "Could not report local program state: {}", log::escaped(api.error()));
        co_return fail(api.error());
    }
    // A failed fetch yields the generic error text "no device programs", not the underlying error.
    auto programs = co_await api->get_device_programs();
    if (!programs) {
        log::error(LOG_TARGET, "Could not get remote state, so didn't check local program state.");
        co_return fail("no device programs");
    }

    auto overview = build_program_overview(*programs, *containers);
    // With no device programs the overview is empty and the report counts as done without a
    // request.
    if (overview.programs.empty()) co_return Result<void>{};

    // The agent config is loaded only here, for the authenticated headers of the POST.
    auto config = config::AgentConfig::load(settings.api.config_file);
    if (!config) {
        log::error(LOG_TARGET, "Could not report local program state: {}", log::escaped(config.error()));
        co_return fail(config.error());
    }
    platform::HttpRequest request{
        .method = "POST",
        .url = settings.api.base_url + std::string(REPORT_STATUS_PATH),
        .headers = api::authenticated_headers(*config),
        .body = api::json_body(json::write_ordered(overview)),
        .timeout = std::nullopt,
    };
    const platform::HttpClient http;
    auto reply = co_await http.send(std::move(request));
    // A transport failure is returned without a log line here.
    if (!reply) co_return fail(std::move(reply).error());
    // Only status 200 counts as accepted; any other status, even another 2xx, logs the error code,
    // its text and the escaped reply body.
    if (reply->status != 200) {
        constexpr auto row = errors::ErrorCode::LocalStateNotificationFailed;
        log::error(LOG_TARGET, "{} - {}. {}", errors::code(row).value_or(""), errors::text(row),
                   log::escaped(reply->body));
        co_return fail("report refused");
    }
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace tolvik::parts::cc::program_state
