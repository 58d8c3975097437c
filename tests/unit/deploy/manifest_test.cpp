/*
 * Checks how a deployment manifest is read from JSON through the shared reader. It covers the
 * object form with camelCase keys, the positional array form, optional texts, undeclared keys and
 * the error text for each kind of mismatch. The manifest helper builds a full object from four
 * pieces, so each test swaps in only the piece it is about.
 */
#include "parts/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tolvik::parts::manifest::DeploymentManifest;

const std::string REGISTRY = R"({"host":"reg.example","username":"u","password":"pw"})";
const std::string PROGRAM = R"({"id":"p1","name":"App","bundleUrl":"https://b/p1.zip","imageName":"app:1"})";
const std::string ACCESSIBILITY = R"({"isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":"http://x","appIcon":"i.png"})";

// Each argument is spliced in as raw JSON text, so a caller can pass null, a number or an array as
// well as an object. head supplies the leading deviceName and buildId members.
std::string manifest(const std::string& registry = REGISTRY, const std::string& program = PROGRAM,
                     const std::string& accessibility = ACCESSIBILITY, const std::string& head = R"("deviceName":"dev","buildId":"b1")") {
    return "{" + head + R"(,"registry":)" + registry + R"(,"program":)" + program + R"(,"accessibility":)" +
           accessibility + "}";
}

// Every declared field is read, down to the registry password and the nested accessibility flag.
TEST(DeploymentManifest, ReadsEveryFieldFromTheObjectForm) {
    auto read = tolvik::json::read<DeploymentManifest>(manifest());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->device_name, "dev");
    EXPECT_EQ(read->build_id, "b1");
    EXPECT_EQ(read->registry.host, "reg.example");
    EXPECT_EQ(read->registry.username, "u");
    EXPECT_EQ(read->registry.password, "pw");
    EXPECT_EQ(read->program.id, "p1");
    EXPECT_EQ(read->program.name, "App");
    EXPECT_EQ(read->program.bundle_url, "https://b/p1.zip");
    EXPECT_EQ(read->program.image_name, "app:1");
    EXPECT_TRUE(read->accessibility.is_visible_on_device_app_screen);
    EXPECT_EQ(read->accessibility.device_screen_app_url, "http://x");
    EXPECT_EQ(read->accessibility.app_icon, "i.png");
}

// In the array form, fields go by position in declaration order. A null in the accessibility array
// leaves the URL absent.
TEST(DeploymentManifest, ReadsTheArrayFormLikeTheObjectForm) {
    auto read = tolvik::json::read<DeploymentManifest>(
        R"(["dev","b1",["reg.example","u","pw"],["p1","App","https://b/p1.zip","app:1"],[false,null,"i.png"]])");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->registry.password, "pw");
    EXPECT_EQ(read->program.image_name, "app:1");
    EXPECT_FALSE(read->accessibility.is_visible_on_device_app_screen);
    EXPECT_EQ(read->accessibility.device_screen_app_url, std::nullopt);
    EXPECT_EQ(read->accessibility.app_icon, "i.png");
}

// A missing key and an explicit null both give an absent optional, for the URL and the icon alike.
TEST(DeploymentManifest, LeavesOptionalTextsAbsentWhenMissingOrNull) {
    for (std::string accessibility : {std::string(R"({"isVisibleOnDeviceAppScreen":false})"),
                                      std::string(R"({"isVisibleOnDeviceAppScreen":false,"deviceScreenAppUrl":null,"appIcon":null})")}) {
        auto read = tolvik::json::read<DeploymentManifest>(manifest(REGISTRY, PROGRAM, accessibility));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->accessibility.device_screen_app_url, std::nullopt) << accessibility;
        EXPECT_EQ(read->accessibility.app_icon, std::nullopt) << accessibility;
    }
}

// Unknown keys at any level are skipped whatever their value, even when nested arrays and objects
// are inside.
TEST(DeploymentManifest, IgnoresKeysNoRecordDeclares) {
    auto read = tolvik::json::read<DeploymentManifest>(
        manifest(R"({"host":"h","username":"u","password":"p","port":5000})",
                 R"({"id":"p1","name":"n","bundleUrl":"b","imageName":"i","hardRealtime":true})",
                 R"({"isVisibleOnDeviceAppScreen":true,"extra":[1,{"a":null}]})",
                 R"("deviceName":"dev","buildId":"b1","future":{"x":1})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->registry.host, "h");
    EXPECT_EQ(read->program.id, "p1");
}

// The error strings are matched as substrings of the reader's message. A null is refused where a
// plain string is declared, since only optional fields accept it. Arrays must have exactly the
// record's member count, neither fewer nor more. A key repeated in one object is an error rather
// than last-wins.
TEST(DeploymentManifest, RefusesWhatDoesNotMatchTheRecords) {
    struct Case {
        std::string label;
        std::string text;
        std::string error;  // a part of the reader's text
    };
    std::vector<Case> cases = {
        {"visibility as a string", manifest(REGISTRY, PROGRAM, R"({"isVisibleOnDeviceAppScreen":"true"})"),
         "expected a boolean"},
        {"visibility missing", manifest(REGISTRY, PROGRAM, R"({"appIcon":"i"})"),
         "missing field `isVisibleOnDeviceAppScreen`"},
        {"build ID as a number", manifest(REGISTRY, PROGRAM, ACCESSIBILITY, R"("deviceName":"dev","buildId":7)"),
         "expected a string"},
        {"device name missing", manifest(REGISTRY, PROGRAM, ACCESSIBILITY, R"("buildId":"b1")"),
         "missing field `deviceName`"},
        {"device name null", manifest(REGISTRY, PROGRAM, ACCESSIBILITY, R"("deviceName":null,"buildId":"b1")"),
         "expected a string"},
        {"icon as a number", manifest(REGISTRY, PROGRAM, R"({"isVisibleOnDeviceAppScreen":true,"appIcon":1})"),
         "expected a string"},
        {"manifest as text", R"("deploy")", "expected struct DeploymentManifest"},
        {"registry as null", manifest("null"), "expected struct DeploymentManifestRegistry"},
        {"program as a number", manifest(REGISTRY, "3"), "expected struct DeploymentManifestProgram"},
        {"accessibility as a bool", manifest(REGISTRY, PROGRAM, "true"), "expected struct DeploymentManifestAccessibility"},
        {"accessibility array of two", manifest(REGISTRY, PROGRAM, "[true,null]"),
         "expected struct DeploymentManifestAccessibility with 3 elements"},
        {"program array of five", manifest(REGISTRY, R"(["a","b","c","d","e"])"),
         "expected struct DeploymentManifestProgram with 4 elements"},
        {"registry array of two", manifest(R"(["h","u"])"), "expected struct DeploymentManifestRegistry with 3 elements"},
        {"manifest array of six", R"(["dev","b1",["h","u","p"],["p1","n","b","i"],[true,null,null],"more"])",
         "expected struct DeploymentManifest with 5 elements"},
        {"key given twice", manifest(R"({"host":"h","host":"g","username":"u","password":"p"})"),
         "duplicate field `host`"},
    };
    for (const auto& c : cases) {
        auto read = tolvik::json::read<DeploymentManifest>(c.text);
        ASSERT_FALSE(read) << c.label;
        // Printing the whole message on failure shows which part of it did not match.
        EXPECT_NE(read.error().find(c.error), std::string::npos) << c.label << ": " << read.error();
    }
}

}  // namespace
