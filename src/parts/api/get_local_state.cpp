/*
 * Runs the routing-table tool with JSON output, checks how it ended, validates its output as UTF-8
 * and parses it into routes, then renames each route's fields into the shape the cloud's report
 * expects. Every failure carries one of four causes, which describe turns into a leading phrase,
 * and to_json_text writes a finished state as the request body.
 */
#include "parts/api/get_local_state.hpp"

#include "parts/api/api.hpp"
#include "platform/utf8.hpp"
#include "runtime/run_process.hpp"

#include <fmt/format.h>

namespace tolvik::parts::api::get_local_state {

namespace net = boost::asio;

std::string describe(const LocalStateError& error) {
    switch (error.cause) {
        case LocalStateFailure::Start: return fmt::format("could not run the routing-table tool: {}", error.text);
        case LocalStateFailure::Status: return fmt::format("the routing-table tool failed: {}", error.text);
        case LocalStateFailure::Encoding: return fmt::format("the routing table is not UTF-8: {}", error.text);
        case LocalStateFailure::Format: return fmt::format("the routing table could not be read: {}", error.text);
    }
    // Reached only when the cause holds a value outside the four enumerators; then the bare text
    // is returned without a phrase.
    return error.text;
}

Result<LocalState, LocalStateError> read_routes(std::string_view output) {
    // The encoding is checked before parsing, so bytes that are not UTF-8 come back as Encoding,
    // not as Format.
    if (auto valid = utf8::validate(output); !valid) {
        return fail(LocalStateError{LocalStateFailure::Encoding, valid.error()});
    }
    auto routes = json::read<std::vector<RouteFromIpTools>>(output);
    if (!routes) return fail(LocalStateError{LocalStateFailure::Format, std::move(routes).error()});

    LocalState state;
    state.local_route_table.reserve(routes->size());
    for (auto& route : *routes) {
        // Routes keep the tool's order, and a route without a gateway keeps an empty optional,
        // which the report writes as null.
        state.local_route_table.push_back(
            {.destination = std::move(route.dst), .gateway = std::move(route.gateway), .device = std::move(route.dev)});
    }
    return state;
}

net::awaitable<Result<LocalState, LocalStateError>> get_local_state(std::string ip_program) {
    std::vector<std::string> argv{std::move(ip_program), "--json", "route", "list"};
    auto run = co_await runtime::run_process(std::move(argv));
    if (!run) co_return fail(LocalStateError{LocalStateFailure::Start, std::move(run).error()});
    // An absent exit code is reported as a Status failure with the text "ended by a signal".
    if (!run->exit_code) co_return fail(LocalStateError{LocalStateFailure::Status, "ended by a signal"});
    if (*run->exit_code != 0) {
        co_return fail(LocalStateError{LocalStateFailure::Status, fmt::format("exit status {}", *run->exit_code)});
    }
    co_return read_routes(run->stdout_text);
}

std::string to_json_text(const LocalState& state) { return json_body(json::write_ordered(state)); }

}  // namespace tolvik::parts::api::get_local_state
