/*
 * Carries out the agent's container operations against the engine's HTTP API, through the
 * DockerClient passed to each call. Every operation on one program first checks the program ID. It
 * then lists all containers through list_request, which reads the reply into ListedContainer
 * records via the json::Record mapping and logs any failure once. Start, stop and removal lower
 * the shared program_logs_current flag before they touch the container. Removal also waits out the
 * configured pause and then accepts only an inspect that answers 404 as proof. Pulls read the
 * engine's progress stream to its end, and a start records the current time as the program's log
 * position.
 */
#include "parts/deploy/docker_manager.hpp"

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/constants.hpp"
#include "parts/program_id.hpp"
#include "platform/base64.hpp"
#include "platform/docker_progress_stream.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace tolvik::parts::deploy::detail {

// One entry of the engine's container list, as far as these operations read it.
struct ListedContainer {
    // The engine's names, each with a leading slash. list_request refuses a list in which any
    // container has none, so front() always has an element afterwards.
    std::vector<std::string> names;
    std::string state;
    // Optional in the mapping below, so a container listed without "Created" still parses and
    // gives an empty created_at.
    std::optional<std::int64_t> created;
};

}  // namespace tolvik::parts::deploy::detail

// Maps the engine's JSON keys to the fields for json::read. A missing "Names" or "State" fails the
// read of the whole list; a missing "Created" does not.
template <>
struct tolvik::json::Record<tolvik::parts::deploy::detail::ListedContainer> {
    using T = tolvik::parts::deploy::detail::ListedContainer;
    static constexpr std::string_view name = "ListedContainer";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("Names", &T::names),
                                                   tolvik::json::required("State", &T::state),
                                                   tolvik::json::optional("Created", &T::created));
};

namespace tolvik::parts::deploy {

namespace net = boost::asio;
using detail::ListedContainer;
using platform::DockerClient;
using platform::DockerError;
using platform::DockerMethod;
using platform::DockerRequest;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::deploy";

// The list request all four container operations make: every container, no sizes, no
// filter. A container without names or state makes the whole list unreadable. A failure
// is logged here, once, for whichever operation asked.
net::awaitable<Result<std::vector<ListedContainer>, DockerError>> list_request(const DockerClient& docker) {
    // all=true includes stopped containers, so the existence checks and removal below also find a
    // program's stopped container. The empty filter object restricts nothing.
    const DockerRequest request{
        DockerMethod::Get, {"containers", "json"}, {{"all", "true"}, {"size", "false"}, {"filters", "{}"}}};
    auto reply = co_await docker.send(request);
    // Starts as an empty list and is then replaced by exactly one of the four outcomes below, so
    // the single log line after them covers every failure.
    Result<std::vector<ListedContainer>, DockerError> listed = std::vector<ListedContainer>();
    if (!reply) {
        listed = fail(std::move(reply).error());
    } else if (auto read = json::read<std::vector<ListedContainer>>(reply->body); !read) {
        listed = fail(DockerError::json(std::move(read).error()));
    } else if (std::any_of(read->begin(), read->end(), [](const auto& c) { return c.names.empty(); })) {
        listed = fail(DockerError::json("a container without names"));
    } else {
        listed = std::move(*read);
    }
    if (!listed) log::error(LOG_TARGET, "Failed to list containers: {}", log::escaped(listed.error().text()));
    co_return listed;
}

std::string without_leading_slashes(const std::string& name) {
    // Strips every leading slash, so "/abc" gives "abc". A name made only of slashes gives "",
    // because find_first_not_of returns npos and min clamps it to the size.
    return name.substr(std::min(name.find_first_not_of('/'), name.size()));
}

// Whether the program has a container: any container with "/" + ID among its names.
// Empty when the list failed.
net::awaitable<std::optional<bool>> container_exists(const DockerClient& docker, const std::string& program_id) {
    auto listed = co_await list_request(docker);
    if (!listed) co_return std::nullopt;
    // Compared whole: ID "abc" matches a container with "/abc" anywhere among its names, but not
    // "/abcd".
    const std::string wanted = "/" + program_id;
    co_return std::any_of(listed->begin(), listed->end(), [&](const ListedContainer& container) {
        return std::find(container.names.begin(), container.names.end(), wanted) != container.names.end();
    });
}

// Whether the engine no longer knows the container: its inspect answers 404.
net::awaitable<Result<void>> container_gone(const DockerClient& docker, const std::string& program_id) {
    const DockerRequest inspect{DockerMethod::Get, {"containers", program_id, "json"}};
    auto inspected = co_await docker.send(inspect);
    // A successful inspect means the engine still has the container.
    if (inspected) co_return fail("the container is still there");
    if (inspected.error().kind == DockerError::Kind::Status && inspected.error().status_code == 404) {
        co_return Result<void>();
    }
    // Any other failure, such as a transport error, cannot tell gone from present, so it counts as
    // not gone and carries its own text.
    co_return fail(inspected.error().text());
}

// The ID names a request path and a file: anything but one path component is refused
// before either is touched.
bool refuse_invalid_program_id(const std::string& program_id) {
    // Returns true for a refusal, so callers write `if (refuse_invalid_program_id(id)) co_return`.
    if (is_valid_program_id(program_id)) return false;
    log::error(LOG_TARGET, "Refused container operation for invalid program ID '{}'.", log::escaped(program_id));
    return true;
}

net::awaitable<void> lower_program_logs_current(const runtime::Shared<bool>& program_logs_current) {
    // The flag is written only while its lock is held.
    auto current = co_await program_logs_current->lock();
    *current = false;
}

std::int64_t microseconds_since_epoch_now() {
    using namespace std::chrono;
    // Wall-clock microseconds since the Unix epoch; for example, 1.5 s after it gives 1500000.
    // start_container stores this as a decimal string.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The registry credential as the engine reads it from "X-Registry-Auth".
std::string registry_auth(const std::string& user_name, const std::string& password, const std::string& server) {
    // ordered_json keeps the keys in this order in the dump. The auth, email and token fields go
    // out as JSON null rather than being left out.
    nlohmann::ordered_json credential{{"username", user_name}, {"password", password},   {"auth", nullptr},
                                      {"email", nullptr},      {"serveraddress", server}, {"identitytoken", nullptr},
                                      {"registrytoken", nullptr}};
    // The whole JSON text, encoded with the URL-safe base64 alphabet, becomes the header value.
    return base64::encode_url_safe(credential.dump());
}

// The items are read to the end and not looked at: an item that reports an error does not
// fail the pull.
net::awaitable<Result<void, DockerError>> pull_to_end(const DockerClient& docker, DockerRequest pull) {
    auto opened = co_await docker.open_stream(std::move(pull));
    if (!opened) co_return fail(std::move(opened).error());
    platform::ProgressStream progress(std::move(*opened));
    std::vector<nlohmann::json> items;
    for (;;) {
        // next() yields an error, an empty optional at the stream's end, or one parsed item. Only
        // the first two end the loop, so the pull succeeds only once the engine has closed the
        // stream.
        auto item = co_await progress.next();
        if (!item) co_return fail(std::move(item).error());
        if (!*item) co_return Result<void, DockerError>();
        items.push_back(std::move(**item));
    }
}

}  // namespace

// Delegates with the constant log-positions directory and the standard removal pause.
DockerManager::DockerManager() : DockerManager(DockerManagerSettings{constants::LOG_POSITIONS_DIR, CONTAINER_REMOVAL_PAUSE}) {}

net::awaitable<Result<ProgramStatuses, DockerError>> DockerManager::list_containers(const DockerClient& docker) const {
    auto listed = co_await list_request(docker);
    if (!listed) co_return fail(std::move(listed).error());
    ProgramStatuses statuses;
    for (auto& container : *listed) {
        // front() is the container's first name, and list_request has already refused any
        // container without names.
        auto name = without_leading_slashes(container.names.front());
        // The first container of a name wins, as the engine lists them.
        statuses.try_emplace(name, ProgramStatus{container.created, name, std::move(container.state)});
    }
    co_return statuses;
}

net::awaitable<void> DockerManager::start_container(const DockerClient& docker, std::string program_id,
                                                    runtime::Shared<bool> program_logs_current) const {
    if (refuse_invalid_program_id(program_id)) co_return;
    // nullopt (the list failed and was logged) and false (no such container) both end the call
    // without a start or a log position.
    auto exists = co_await container_exists(docker, program_id);
    if (!exists || !*exists) co_return;

    // Lowered before the start: the log pipeline may restart while the start is under way.
    co_await lower_program_logs_current(program_logs_current);
    log::info(LOG_TARGET, "Container with name {} exists, starting.", log::escaped(program_id));
    const DockerRequest start{DockerMethod::Post, {"containers", program_id, "start"}};
    if (auto started = co_await docker.send(start); !started) {
        log::error(LOG_TARGET, "Failed to start container {}: {}", log::escaped(program_id),
                   log::escaped(started.error().text()));
        co_return;
    }

    namespace logs = cc::program_logs;
    // `held` lives until the function returns, so whatever lock_log_positions takes covers both
    // the load and the save.
    auto held = logs::lock_log_positions(settings_.log_positions_dir, program_id);
    auto positions = logs::LogPositions::load(settings_.log_positions_dir, program_id);
    // An absent or unreadable positions file starts from empty positions, and the update still
    // happens.
    logs::LogPositions updated = positions ? std::move(*positions) : logs::LogPositions();
    // Overwrites only this program's entry; any other entries loaded from the file are kept.
    updated.last_position[program_id] = logs::LogPositionData{std::to_string(microseconds_since_epoch_now())};
    updated.refresh_tailing = false;
    // A failed save does not undo the start and is reported only at debug level.
    if (auto saved = updated.save_behind(settings_.log_positions_dir, program_id); !saved) {
        log::debug(LOG_TARGET, "Error saving log positions for program {}: {}", log::escaped(program_id),
                   log::escaped(saved.error()));
    }
}

net::awaitable<void> DockerManager::stop_container(const DockerClient& docker, std::string program_id,
                                                   runtime::Shared<bool> program_logs_current) const {
    if (refuse_invalid_program_id(program_id)) co_return;
    auto exists = co_await container_exists(docker, program_id);
    if (!exists || !*exists) co_return;

    co_await lower_program_logs_current(program_logs_current);
    log::info(LOG_TARGET, "Container with name {} exists, stopping.", log::escaped(program_id));
    // The engine's own stop time-out applies; its answer changes nothing here.
    const DockerRequest stop{DockerMethod::Post, {"containers", program_id, "stop"}};
    (void)co_await docker.send(stop);
}

net::awaitable<Result<void>> DockerManager::remove_container(const DockerClient& docker, std::string program_id,
                                                             runtime::Shared<bool> program_logs_current) const {
    // A refused ID reports success: nothing under that name is touched, and the refusal is already
    // in the log.
    if (refuse_invalid_program_id(program_id)) co_return Result<void>();
    log::info(LOG_TARGET, "Attempting to remove container {}.", log::escaped(program_id));
    auto exists = co_await container_exists(docker, program_id);
    // Unlike start and stop, an unreadable list is a failure here, since nothing then shows
    // whether the container exists.
    if (!exists) co_return fail("the container list could not be read");
    if (!*exists) {
        log::info(LOG_TARGET, "No container with name {} found.", log::escaped(program_id));
        co_return Result<void>();
    }

    log::info(LOG_TARGET, "Container with name {} exists, starting removal.", log::escaped(program_id));
    // Lowered before the pause, so the whole pause comes after the log pipeline has been told.
    co_await lower_program_logs_current(program_logs_current);
    log::info(LOG_TARGET, "Mandatory sleep of 8 seconds");
    co_await runtime::sleep_for(settings_.removal_pause);

    // Forced, so a running container goes too; its anonymous volumes stay.
    const DockerRequest remove{DockerMethod::Delete, {"containers", program_id}, {{"v", "false"}, {"force", "true"}, {"link", "false"}}};
    // The answer is kept only to choose the error text. Success is decided by the inspect below.
    auto removed = co_await docker.send(remove);
    // Only the engine's 404 says the container is gone: a removal can fail after the
    // container went (a time-out), and an answer is no proof that it went.
    auto gone = co_await container_gone(docker, program_id);
    if (gone) {
        log::info(LOG_TARGET, "Successfully removed container {}.", log::escaped(program_id));
        co_return Result<void>();
    }
    log::error(LOG_TARGET, "Failed to remove container {}.", log::escaped(program_id));
    // If the DELETE succeeded but the inspect gave no 404, the inspect's reason is returned, such
    // as "the container is still there". If the DELETE itself failed, its error text is returned
    // instead.
    co_return fail(removed ? std::move(gone).error() : removed.error().text());
}

net::awaitable<Result<void, DockerError>> DockerManager::pull_image(const DockerClient& docker, std::string image_name,
                                                                     std::string registry_prefix, std::string user_name,
                                                                     std::string password) const {
    log::info(LOG_TARGET, "Attempting to pull image: {}", log::escaped(image_name));
    // Only fromImage carries a value: prefix "host/" with image "app:1" gives "host/app:1". The
    // other parameters go as empty strings, and the credential's server address is the prefix
    // itself, trailing slash included.
    DockerRequest pull{DockerMethod::Post,
                       {"images", "create"},
                       {{"fromImage", registry_prefix + image_name},
                        {"fromSrc", ""},
                        {"repo", ""},
                        {"tag", ""},
                        {"platform", ""},
                        {"changes", ""}},
                       {{"X-Registry-Auth", registry_auth(user_name, password, registry_prefix)}}};

    auto outcome = co_await pull_to_end(docker, std::move(pull));

    if (outcome) {
        log::info(LOG_TARGET, "Successfully pulled image: {}", log::escaped(image_name));
    } else if (outcome.error().kind == DockerError::Kind::Status) {
        log::error(LOG_TARGET, "Failed to pull image: {}. Server responded with status code {}: {}",
                   log::escaped(image_name), outcome.error().status_code, log::escaped(outcome.error().message));
    } else {
        log::error(LOG_TARGET, "Unexpected error while pulling image {}: {}", log::escaped(image_name),
                   outcome.error().debug());
    }
    // The outcome is returned unchanged, so the caller sees the same error that was logged.
    co_return outcome;
}

// No request is sent and the client is not used; success comes back at once.
net::awaitable<Result<void>> DockerManager::prewarm_local_docker_cache(const DockerClient&) const {
    co_return Result<void>();
}

}  // namespace tolvik::parts::deploy
