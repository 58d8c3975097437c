// Which bytes and which Content-Type a request path gets from the embedded UI tree.

#include "platform/embedded_files.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"
#include "web_server/content_type.hpp"
#include "web_server/routes.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tolvik::web_server {
namespace {

using platform::embedded_files::Dir;
using platform::embedded_files::File;
using platform::embedded_files::WEB_UI_DIR;

// Reads a web UI file from the source tree so that embedded bytes can be compared with their
// source.
std::string source_file(const std::string& relative) { return test::read_file(BRENVIK_SOURCE_DIR "/web/ui/" + relative); }

// Pins the embedded tree's layout: eight top-level files and one assets directory of fifteen, in a
// fixed order with index.html first. Stored paths inside assets keep the directory prefix.
TEST(UiFiles, TreeHoldsTheUiInItsFixedOrder) {
    ASSERT_EQ(WEB_UI_DIR.file_count, 8u);
    ASSERT_EQ(WEB_UI_DIR.dir_count, 1u);
    const Dir& assets = WEB_UI_DIR.dirs[0];
    EXPECT_EQ(assets.path, "assets");
    ASSERT_EQ(assets.file_count, 15u);
    EXPECT_EQ(assets.dir_count, 0u);
    EXPECT_EQ(WEB_UI_DIR.files[0].path, "index.html");
    EXPECT_EQ(WEB_UI_DIR.files[7].path, "android-chrome-192x192.png");
    EXPECT_EQ(assets.files[0].path, "assets/logo-dark-8060cbbc.png");
    EXPECT_EQ(assets.files[7].path, "assets/index-3b9d8aa6.js");
    EXPECT_EQ(assets.files[14].path, "assets/index-4ceb191d.js");
    for (std::size_t i = 0; i < assets.file_count; ++i) {
        EXPECT_EQ(assets.files[i].contents, source_file(std::string(assets.files[i].path))) << assets.files[i].path;
    }
    // The top-level bg.png has the same bytes as its suffixed copy in assets.
    EXPECT_EQ(platform::embedded_files::find_file(WEB_UI_DIR, "bg.png")->contents,
              platform::embedded_files::find_file(WEB_UI_DIR, "assets/bg-7a158861.png")->contents);
}

// Slashes that repeat and . components inside a path are skipped, and so are trailing slashes. A
// path that starts with an extra slash or with ./ misses, and so do a .. component, percent
// escapes, a change of case and a bare directory. Every miss gives a logged 404. The Content-Type
// follows the request path as given, so a trailing slash yields octet-stream.
TEST(UiFiles, RequestPathsFindFilesByTheirComponents) {
    struct Case {
        std::string path;
        std::optional<std::string> file;  // the stored path it finds
        std::string content_type;
    };
    const Case cases[] = {
        {"/index.html", "index.html", "text/html"},
        {"/index.html/", "index.html", "application/octet-stream"},
        {"/assets/index-3b9d8aa6.js", "assets/index-3b9d8aa6.js", "application/javascript"},
        {"/assets//index-3b9d8aa6.js", "assets/index-3b9d8aa6.js", "application/javascript"},
        {"/assets/./index-3b9d8aa6.js", "assets/index-3b9d8aa6.js", "application/javascript"},
        {"/assets///./index-baefa99f.css//", "assets/index-baefa99f.css", "application/octet-stream"},
        {"/assets/index-baefa99f.css", "assets/index-baefa99f.css", "text/css"},
        {"/bg.png", "bg.png", "image/png"},
        {"/favicon.ico", "favicon.ico", "application/octet-stream"},
        {"/vite.svg", "vite.svg", "application/octet-stream"},
        {"//index.html", std::nullopt, ""},
        {"/./index.html", std::nullopt, ""},
        {"/assets/../index.html", std::nullopt, ""},
        {"/assets", std::nullopt, ""},
        {"/assets/", std::nullopt, ""},
        {"/index%2Ehtml", std::nullopt, ""},
        {"/Index.html", std::nullopt, ""},
        {"/settings", std::nullopt, ""},
        {"*", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    // Trace level lets the capture see every record. Each case gets a fresh Capture: a hit must
    // log nothing, and a miss logs one error naming the path.
    log::init(log::Level::Trace, {});
    for (const auto& c : cases) {
        log::Capture capture;
        const Reply reply = file_reply(WEB_UI_DIR, c.path);
        if (c.file) {
            EXPECT_EQ(reply.status, 200u) << c.path;
            EXPECT_EQ(reply.content_type, c.content_type) << c.path;
            EXPECT_EQ(reply.body, source_file(*c.file)) << c.path;
            EXPECT_TRUE(capture.records().empty()) << c.path;
        } else {
            EXPECT_EQ(reply, (Reply{404, std::nullopt, "Not Found"})) << c.path;
            EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: File not found: " + c.path}) << c.path;
        }
    }
}

// Only the text after the last dot counts, compared case sensitively, so a.min.js is javascript
// while .JS and a.tar.gz are octet-stream. With no dot the whole path is compared: js matches but
// /js does not.
TEST(UiFiles, ContentTypeComesFromTheTextAfterTheLastDot) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a.js", "application/javascript"},   {"/a.css", "text/css"},          {"/a.png", "image/png"},
        {"/a.jpg", "image/jpeg"},              {"/a.jpeg", "image/jpeg"},       {"/a.html", "text/html"},
        {"/a.json", "application/json"},       {"/a.JS", "application/octet-stream"},
        {"/a.min.js", "application/javascript"}, {"/js", "application/octet-stream"},
        {"js", "application/javascript"},      {"/a.svg", "application/octet-stream"},
        {"/a.tar.gz", "application/octet-stream"}, {"/.png", "image/png"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// request_path keeps only a target's path and drops the query. For an absolute form it also drops
// the scheme and host, and one without a path gives /. x and device:80 give an empty path, while *
// is kept. route_for then matches only /, /state and /apps exactly and case sensitively; anything
// else goes to File.
TEST(Routes, PathOfTheTargetDecidesTheRoute) {
    struct Case {
        std::string target;
        std::string path;
        Route route;
    };
    const Case cases[] = {
        {"/state", "/state", Route::State},
        {"/apps", "/apps", Route::Apps},
        {"/apps?x=1", "/apps", Route::Apps},
        {"/", "/", Route::Index},
        {"/?page=2", "/", Route::Index},
        {"/apps/", "/apps/", Route::File},
        {"/State", "/State", Route::File},
        {"/statex", "/statex", Route::File},
        {"x", "", Route::File},
        {"*", "*", Route::File},
        {"http://device/apps?x=1", "/apps", Route::Apps},
        {"http://device", "/", Route::Index},
        {"http://device?x", "/", Route::Index},
        {"device:80", "", Route::File},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_path(c.target), c.path) << c.target;
        EXPECT_EQ(route_for(request_path(c.target)), c.route) << c.target;
    }
    EXPECT_EQ(route_for("a"), Route::File);
    EXPECT_EQ(route_for(""), Route::File);
}

TEST(Routes, IndexIsServedAsTextWithoutContentTypeOrA500WhenMissing) {
    log::init(log::Level::Trace, {});
    // The index goes out with status 200 and no Content-Type.
    EXPECT_EQ(index_reply(WEB_UI_DIR), (Reply{200, std::nullopt, source_file("index.html")}));

    const File files[] = {{"index.htm", "<p>"}};
    const Dir without_index{"", files, 1, nullptr, 0};
    log::Capture capture;
    // A tree that lacks the exact name index.html gets a logged error and a 500.
    EXPECT_EQ(index_reply(without_index), (Reply{500, std::nullopt, "Internal Server Error"}));
    EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: Error reading index.html"});

    // Bytes that are not UTF-8 go out replaced, as the index is sent as text.
    const File broken[] = {{"index.html", "a\xff"}};
    // The byte 0xff is invalid in UTF-8 and becomes U+FFFD, whose UTF-8 encoding is EF BF BD.
    EXPECT_EQ(index_reply(Dir{"", broken, 1, nullptr, 0}).body, "a\xef\xbf\xbd");
}

TEST(Routes, StateReplyIsCompactJsonWithoutContentType) {
    using parts::cc::cc_global::ConnectionMode;
    EXPECT_EQ(state_reply(ConnectionMode::Online), (Reply{200, std::nullopt, R"({"state":"online"})"}));
    // The Autonomous mode is reported to the UI as offline.
    EXPECT_EQ(state_reply(ConnectionMode::Autonomous), (Reply{200, std::nullopt, R"({"state":"offline"})"}));
}

// checked passes a reply through unless its Content-Type cannot go out as a header value, here
// because of a CR LF or a NUL byte. Such a reply becomes a 200 with a fixed text body.
TEST(Routes, ReplyWithAnUnsendableHeaderFallsBack) {
    const Reply fallback{200, std::nullopt, "Failed to build response"};
    EXPECT_EQ(checked({404, "text/html", "x"}), (Reply{404, "text/html", "x"}));
    EXPECT_EQ(checked({500, std::nullopt, "x"}), (Reply{500, std::nullopt, "x"}));
    EXPECT_EQ(checked({404, "text/html\r\nSet-Cookie: a=b", "x"}), fallback);
    // The explicit length 3 keeps the embedded NUL, which a plain literal would cut off.
    EXPECT_EQ(checked({200, std::string("a\0b", 3), "x"}), fallback);
}

}  // namespace
}  // namespace tolvik::web_server
