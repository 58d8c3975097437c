#pragma once
// The device's routing table as the cloud wants it before it hands out the tunnel
// configuration: destination, gateway and device of every route that "ip" lists.

#include "platform/json_record.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik::parts::api::get_local_state {

inline constexpr std::string_view IP_PROGRAM = "ip";

// One route as "ip --json" prints it; the tool's other keys are ignored.
struct RouteFromIpTools {
    std::string dst;
    std::optional<std::string> gateway;  // absent or null when the route has no next hop
    std::string dev;
};

struct LocalStateRouteEntry {
    std::string destination;
    std::optional<std::string> gateway;  // written as null when absent
    std::string device;
};

struct LocalState {
    std::vector<LocalStateRouteEntry> local_route_table;  // in the tool's order
};

enum class LocalStateFailure {
    Start,     // the tool could not be started
    Status,    // it ended other than with status 0
    Encoding,  // its output is not UTF-8
    Format,    // its output is not a list of routes
};

struct LocalStateError {
    LocalStateFailure cause;
    std::string text;  // the underlying reason, already in words
};

// "{what went wrong}: {text}", for the log line of whoever handles it.
std::string describe(const LocalStateError& error);

// The routes of the output of "ip --json route list"; one unreadable route spoils all.
Result<LocalState, LocalStateError> read_routes(std::string_view output);

// Runs "{ip_program} --json route list" (looked up on PATH, no shell) and reads its output.
boost::asio::awaitable<Result<LocalState, LocalStateError>> get_local_state(
    std::string ip_program = std::string(IP_PROGRAM));

// The report body: compact, keys in declaration order.
std::string to_json_text(const LocalState& state);

}  // namespace tolvik::parts::api::get_local_state

template <>
struct tolvik::json::Record<tolvik::parts::api::get_local_state::RouteFromIpTools> {
    using T = tolvik::parts::api::get_local_state::RouteFromIpTools;
    static constexpr std::string_view name = "RouteFromIpTools";
    static constexpr auto fields =
        std::make_tuple(tolvik::json::required("dst", &T::dst), tolvik::json::optional("gateway", &T::gateway),
                        tolvik::json::required("dev", &T::dev));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::get_local_state::LocalStateRouteEntry> {
    using T = tolvik::parts::api::get_local_state::LocalStateRouteEntry;
    static constexpr std::string_view name = "LocalStateRouteEntry";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("destination", &T::destination),
                                                   tolvik::json::required("gateway", &T::gateway),
                                                   tolvik::json::required("device", &T::device));
};

template <>
struct tolvik::json::Record<tolvik::parts::api::get_local_state::LocalState> {
    using T = tolvik::parts::api::get_local_state::LocalState;
    static constexpr std::string_view name = "LocalState";
    static constexpr auto fields = std::make_tuple(tolvik::json::required("localRouteTable", &T::local_route_table));
};
