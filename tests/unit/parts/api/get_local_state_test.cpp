/*
 * Checks read_routes, which turns the JSON route list an ip tool prints into a report whose
 * localRouteTable keeps only destination, gateway and device, in that order, taken from each
 * route's dst, gateway and dev. The first test covers outputs that read: an empty list, a trailing
 * newline, and a route given as a three-value array. The second shows that one bad route, a wrong
 * shape or bytes that are not UTF-8 make the whole read fail, with a cause and a message.
 */
#include "parts/api/get_local_state.hpp"

#include <gtest/gtest.h>

using namespace tolvik::parts::api::get_local_state;

TEST(ReadRoutes, ReadableOutputsBecomeTheReportInTheToolsOrder) {
    struct Case {
        std::string name, output, report;
    };
    // Extra fields such as protocol, metric, flags and scope are dropped, and the input's key
    // order does not matter: in the second case dev comes before dst, yet the report still starts
    // with destination.
    const std::vector<Case> cases = {
        {"a default route keeps three fields in report order",
         R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]}])",
         R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"}]})"},
        {"no gateway, or a null one, is null",
         R"([{"dev":"eth0","dst":"192.0.2.0/24","scope":"link"},{"dst":"10.0.0.0/8","gateway":null,"dev":"wg0"}])",
         R"({"localRouteTable":[{"destination":"192.0.2.0/24","gateway":null,"device":"eth0"},)"
         R"({"destination":"10.0.0.0/8","gateway":null,"device":"wg0"}]})"},
        {"an empty table", "[]", R"({"localRouteTable":[]})"},
        {"the tool's trailing newline", "[{\"dst\":\"default\",\"dev\":\"eth0\"}]\n",
         R"({"localRouteTable":[{"destination":"default","gateway":null,"device":"eth0"}]})"},
        {"a route written as an array of its values", R"([["default","192.0.2.1","eth0"]])",
         R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"}]})"},
    };
    for (const auto& c : cases) {
        auto state = read_routes(c.output);
        // ASSERT ends the test at the first case that fails, before *state would be read from an
        // error.
        ASSERT_TRUE(state.ok()) << c.name << ": " << describe(state.error());
        EXPECT_EQ(to_json_text(*state), c.report) << c.name;
    }
}

TEST(ReadRoutes, OneUnreadableRouteSpoilsTheWholeTable) {
    struct Case {
        std::string name, output;
        LocalStateFailure cause;
        std::string in_text;
    };
    // The first case fails even though its first route is valid, so no partial table is ever
    // reported.
    const std::vector<Case> cases = {
        {"a route without dev", R"([{"dst":"default","dev":"eth0"},{"dst":"blackhole 10.1.0.0/16"}])",
         LocalStateFailure::Format, "missing field `dev`"},
        {"a route without dst", R"([{"dev":"eth0"}])", LocalStateFailure::Format, "missing field `dst`"},
        {"a key given twice", R"([{"dst":"default","dev":"eth0","dev":"eth1"}])", LocalStateFailure::Format,
         "duplicate field `dev`"},
        {"a value of another type", R"([{"dst":"default","dev":7}])", LocalStateFailure::Format, "a string"},
        {"a gateway of another type", R"([{"dst":"default","gateway":1,"dev":"eth0"}])", LocalStateFailure::Format,
         "a string"},
        {"an array of the wrong length", R"([["default","eth0"]])", LocalStateFailure::Format,
         "struct RouteFromIpTools with 3 elements"},
        {"an object instead of a list", R"({"dst":"default","dev":"eth0"})", LocalStateFailure::Format, "a sequence"},
        {"text after the list", R"([] [])", LocalStateFailure::Format, ""},
        {"not UTF-8", "[{\"dst\":\"default\",\"dev\":\"eth\xff\"}]", LocalStateFailure::Encoding, ""},
    };
    for (const auto& c : cases) {
        auto state = read_routes(c.output);
        ASSERT_FALSE(state.ok()) << c.name;
        EXPECT_EQ(state.error().cause, c.cause) << c.name;
        // find of an empty string returns 0, so the two cases with "" as in_text check only the
        // cause.
        EXPECT_NE(state.error().text.find(c.in_text), std::string::npos) << c.name << ": " << state.error().text;
    }
}
