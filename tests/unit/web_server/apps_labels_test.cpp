// A container's labels as one app tile.

#include "web_server/apps_list.hpp"

#include <gtest/gtest.h>

namespace tolvik::web_server {
namespace {

// parse_app_labels returns an AppInfo only when both the appUrl and isVisible labels are present.
// A missing appName or appIcon defaults to Unnamed and none, and unrelated labels are ignored.
// Keys match case sensitively, so appurl does not count.
TEST(AppLabels, RequiredLabelsDefaultsAndExactVisibility) {
    struct Case {
        Labels labels;
        std::optional<AppInfo> app;
    };
    // Visibility is true only for the exact text true: TRUE, True, a leading space, 1 and the
    // empty string all give false. Empty values of the other labels are kept as they are, not
    // replaced by defaults.
    const Case cases[] = {
        {{{"zqv.app.appUrl", "http://x"}, {"zqv.app.isVisible", "true"}, {"zqv.app.appName", "A"},
          {"zqv.app.appIcon", "i.png"}, {"other", "y"}},
         AppInfo{"http://x", true, "A", "i.png"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", "true"}}, AppInfo{"u", true, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", ""}, {"zqv.app.isVisible", "false"}, {"zqv.app.appName", ""}, {"zqv.app.appIcon", ""}},
         AppInfo{"", false, "", ""}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", "TRUE"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", "True"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", " true"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", "1"}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.isVisible", ""}}, AppInfo{"u", false, "Unnamed", "none"}},
        {{{"zqv.app.appUrl", "u"}, {"zqv.app.appName", "A"}, {"zqv.app.appIcon", "i"}}, std::nullopt},
        {{{"zqv.app.isVisible", "true"}, {"zqv.app.appName", "A"}}, std::nullopt},
        {{{"zqv.app.appurl", "u"}, {"zqv.app.isVisible", "true"}}, std::nullopt},
        {{}, std::nullopt},
    };
    // PrintToString puts the failing case's label map into the failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_app_labels(c.labels), c.app) << testing::PrintToString(c.labels);
}

}  // namespace
}  // namespace tolvik::web_server
