/*
 * Checks which proxy and which no-proxy list proxy_from_environment reads for a URL. Before each
 * case, set_proxy_environment clears all eight variables and sets only that case's own, so earlier
 * cases cannot leak in. The environment is left changed when the tests end.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using tolvik::platform::proxy_from_environment;

namespace {

// Both spellings of each variable, since a case may set either or both.
const char* const PROXY_VARIABLES[] = {"http_proxy",  "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",   "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables for one case.
void set_proxy_environment(const std::map<std::string, std::string>& values) {
    for (const char* name : PROXY_VARIABLES) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

// The cases fix these rules: for http the lowercase variable beats HTTP_PROXY, HTTP_PROXY is never
// used for https, and the scheme matches whatever its case. An empty https_proxy counts as unset,
// the scheme's own variable beats ALL_PROXY, and for ALL_PROXY the lowercase form wins.
TEST(ProxyFromEnvironment, PicksTheVariableCurlWouldAndHonoursUpperCaseHttpProxy) {
    struct Case {
        std::string url;
        std::map<std::string, std::string> environment;
        std::optional<std::string> proxy;
    };
    for (const auto& [url, environment, proxy] : std::vector<Case>{
             {"http://a.test/x", {}, std::nullopt},
             {"http://a.test/x", {{"HTTP_PROXY", "http://upper:1"}}, "http://upper:1"},
             {"http://a.test/x", {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}}, "http://lower:1"},
             {"https://a.test/x", {{"HTTP_PROXY", "http://upper:1"}}, std::nullopt},
             {"https://a.test/x", {{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://all:1"}}, "http://s:1"},
             {"HTTPS://a.test/x", {{"https_proxy", "http://s:1"}}, "http://s:1"},
             {"https://a.test/x", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://s:2"}}, "http://s:2"},
             {"https://a.test/x", {{"ALL_PROXY", "http://all:1"}}, "http://all:1"},
             {"http://a.test/x", {{"all_proxy", "http://all:1"}, {"ALL_PROXY", "http://all:2"}}, "http://all:1"},
         }) {
        set_proxy_environment(environment);
        // The failure message prints the URL and the whole environment map of the case.
        EXPECT_EQ(proxy_from_environment(url).proxy, proxy) << url << " " << testing::PrintToString(environment);
    }
}

// As with the proxy, lowercase no_proxy beats NO_PROXY. With neither set the field is nullopt, not
// an empty string.
TEST(ProxyFromEnvironment, NoProxyComesFromEitherCase) {
    set_proxy_environment({{"NO_PROXY", "localhost,.internal"}});
    EXPECT_EQ(proxy_from_environment("https://a.test").no_proxy, "localhost,.internal");
    set_proxy_environment({{"no_proxy", "lower"}, {"NO_PROXY", "upper"}});
    EXPECT_EQ(proxy_from_environment("https://a.test").no_proxy, "lower");
    set_proxy_environment({});
    EXPECT_EQ(proxy_from_environment("https://a.test").no_proxy, std::nullopt);
}
