/*
 * Handles the cloud's start, stop and remove messages, each naming one program. program_id_of
 * reads the data into the message's record type and accepts the ID only when it is a single path
 * component. Each handler then opens a new local Docker client and passes it, the ID and the
 * program-logs flag to the matching container operation. An unreadable or refused message is
 * logged and the handler ends with nothing done.
 */
#include "parts/cc/program_control.hpp"

#include "parts/program_id.hpp"
#include "platform/docker_client.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

#include <optional>

namespace tolvik::parts::cc::program_control {

namespace net = boost::asio;

using platform::DockerClient;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::parts::cc::program_control";

// The message's program ID when it reads and names a single path component; each failure
// is logged here, the read error's own text left out.
template <class Message>
std::optional<std::string> program_id_of(const json::Value& data, std::string_view unreadable_line) {
    // Message picks the record type, and so the JSON shape accepted. Any record with a program_id
    // member works.
    auto message = json::read<Message>(data);
    if (!message) {
        // The caller's fixed line is logged in place of the read error.
        log::error(LOG_TARGET, "{}", unreadable_line);
        return std::nullopt;
    }
    // The check runs before any container work, so a bad ID never reaches Docker.
    if (!is_valid_program_id(message->program_id)) {
        log::error(LOG_TARGET, "Refused program ID {:?}: it must be a single path component.", message->program_id);
        return std::nullopt;
    }
    return std::move(message->program_id);
}

}  // namespace

net::awaitable<void> handle_stop_program_message(json::Value data, runtime::Shared<bool> program_logs_current,
                                                 deploy::DockerManager containers) {
    auto program_id = program_id_of<StopProgramMessage>(
        data, "Got an advisory to stop a program but could not deserialize the request.");
    if (!program_id) co_return;
    log::info(LOG_TARGET, "Attempting to stop program '{}'.", log::escaped(*program_id));
    // Each message opens its own local Docker connection, and only after the ID passed both
    // checks.
    auto docker = DockerClient::connect_with_local_defaults();
    co_await containers.stop_container(docker, *program_id, std::move(program_logs_current));
}

net::awaitable<void> handle_start_program_message(json::Value data, runtime::Shared<bool> program_logs_current,
                                                  deploy::DockerManager containers) {
    auto program_id = program_id_of<StartProgramMessage>(
        data, "Got an advisory to start a program but could not deserialize the request.");
    if (!program_id) co_return;
    log::info(LOG_TARGET, "Attempting to start program '{}'.", log::escaped(*program_id));
    auto docker = DockerClient::connect_with_local_defaults();
    co_await containers.start_container(docker, *program_id, std::move(program_logs_current));
}

net::awaitable<void> handle_remove_program_message(json::Value data, runtime::Shared<bool> program_logs_current,
                                                   deploy::DockerManager containers) {
    // Removal reads its data as a StopProgramMessage, since both records take the same "programId"
    // field.
    auto program_id = program_id_of<StopProgramMessage>(
        data, "Got an advisory to remove a docker program but could not deserialize the request.");
    if (!program_id) co_return;
    auto docker = DockerClient::connect_with_local_defaults();
    // Every removal counts as done: the container operation logs its own outcome.
    (void)co_await containers.remove_container(docker, *program_id, std::move(program_logs_current));
}

}  // namespace tolvik::parts::cc::program_control
