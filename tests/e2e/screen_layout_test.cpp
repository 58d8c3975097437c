// The device screen as its browser shows it, at the boards' two screen sizes: the device name
// and the online state are readable; the tiles fill the screen below the bar, apart and on the
// screen, an app without an icon gets its initials on a colour of its own, names wrap between
// words within two lines, and a pressed tile shows it; with no app to show the screen says so.
// Chromium is driven over its DevTools protocol; the screenshots stay in the build directory
// (screenshots/device-screen-*.png).
#include "e2e/cloud_device.hpp"
#include "integration/web_server/web_server_fixture.hpp"
#include "platform/base64.hpp"
#include "support/fake_cloud/ws_test_client.hpp"
#include "support/fake_engine/fake_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
using namespace tolvik::test;
using json = nlohmann::json;

extern char** environ;

namespace {

constexpr unsigned short SCREEN_PORT = 80;
const std::string DEVICE_NAME = "Reception Hall North Wing";
struct App {
    std::string name;
    std::string icon;      // the "zqv.app.appIcon" label
    std::string initials;  // what its tile shows in place of an icon; empty where it has one
};
// Long names, one a single word wider than any tile, and an app with an icon the agent serves.
const std::vector<App> APPS = {{"Visitor Registration And Badge Printing", "none", "VR"},
                               {"Meeting Room Occupancy Dashboard", "none", "MR"},
                               {"Emergencyevacuationinstructionsdisplay", "none", "E"},
                               {"Lobby", "/android-chrome-192x192.png", ""}};
const std::vector<std::pair<int, int>> SCREEN_SIZES = {{800, 480}, {1024, 600}};

// Chromium without a window, its DevTools endpoint on a port it picks; killed at the end.
class Browser {
public:
    Browser() {
        std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--hide-scrollbars", "--remote-debugging-port=0",
                                         "--user-data-dir=" + profile_.path().string(), "about:blank"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "chromium", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Browser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The web-socket URL of the browser's page, once its DevTools endpoint answers.
    std::optional<std::string> page_url(std::chrono::seconds timeout) {
        const auto port_file = profile_.path() / "DevToolsActivePort";
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms)) {
            std::ifstream in(port_file);
            unsigned short port = 0;
            if (!(in >> port) || port == 0) continue;
            auto targets = fetch(port, Protocol::Http1, "/json/list");
            if (targets.status != 200) continue;
            for (const auto& target : json::parse(targets.body, nullptr, false)) {
                if (target.value("type", "") == "page") return target.value("webSocketDebuggerUrl", "");
            }
        }
        return std::nullopt;
    }

    bool started() const { return pid_ > 0; }

private:
    TempDir profile_;
    pid_t pid_ = -1;
};

// One DevTools session on a page: a command and its result, events skipped.
class DevTools {
public:
    explicit DevTools(const std::string& url) : client_(url, 30s) {}

    json call(const std::string& method, json params = json::object()) {
        const int id = ++last_id_;
        client_.send_text(json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
        for (;;) {
            auto read = client_.read();
            if (!read.message) throw std::runtime_error(method + ": " + read.error);
            auto message = json::parse(*read.message);
            if (message.value("id", 0) != id) continue;
            if (message.contains("error")) throw std::runtime_error(method + ": " + message["error"].dump());
            return message["result"];
        }
    }

    // The value of a page expression (a JSON-able result).
    json evaluate(const std::string& expression) {
        return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})["result"]["value"];
    }

private:
    WsTestClient client_;
    int last_id_ = 0;
};

// Everything in the page's layout that the checks need, measured by the page itself. A word of
// a name broken across lines has boxes on more than one line (one cut with an ellipsis has two
// on the same line).
constexpr const char* MEASURE = R"JS((() => {
  const box = (node) => { const r = node.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
  const text = (node) => ({ text: node.textContent, box: box(node),
    clipped: node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight,
    fontPx: parseFloat(getComputedStyle(node).fontSize) });
  const image = (node) => ({ box: box(node), loaded: node.complete && node.naturalWidth > 0,
    naturalWidth: node.naturalWidth });
  const brokenWords = (node) => {
    const words = [], content = node.firstChild;
    if (!content) return words;
    for (const match of content.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(content, match.index);
      range.setEnd(content, match.index + match[0].length);
      const tops = [...range.getClientRects()].map((rect) => rect.top);
      if (Math.max(...tops) - Math.min(...tops) > 1) words.push(match[0]);
    }
    return words;
  };
  const visibleLines = (node) => {
    if (!node.firstChild) return 0;
    const range = document.createRange();
    range.selectNodeContents(node);
    const bottom = node.getBoundingClientRect().bottom;
    return new Set([...range.getClientRects()].filter((rect) => rect.top < bottom - 1)
      .map((rect) => Math.round(rect.top))).size;
  };
  const shown = (node) => node !== null && node.getClientRects().length > 0;
  const empty = document.getElementById("no-apps");
  return {
    viewport: { width: innerWidth, height: innerHeight },
    bar: box(document.querySelector(".bar")),
    logo: image(document.querySelector(".logo")),
    deviceName: text(document.getElementById("device-name")),
    connection: text(document.getElementById("connection")),
    empty: shown(empty) ? text(empty) : null,
    tiles: [...document.querySelectorAll(".tile")].map((tile) => {
      const icon = tile.querySelector("img.tile-icon"), initials = tile.querySelector(".tile-initials");
      const name = tile.querySelector(".tile-name");
      return { box: box(tile), background: getComputedStyle(tile).backgroundColor,
        icon: icon ? image(icon) : null,
        initials: initials ? { text: initials.textContent, box: box(initials),
          colour: getComputedStyle(initials).backgroundColor } : null,
        name: Object.assign(text(name), { brokenWords: brokenWords(name), lines: visibleLines(name) }) };
    }),
  };
})())JS";

struct Box {
    double left, top, right, bottom;
};

Box box_of(const json& j) { return {j["left"], j["top"], j["right"], j["bottom"]}; }

bool overlap(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool within(const Box& a, const Box& outer) {
    return a.left >= outer.left && a.top >= outer.top && a.right <= outer.right && a.bottom <= outer.bottom;
}

bool inside(const Box& a, const json& viewport) {
    return within(a, {0, 0, viewport["width"].get<double>(), viewport["height"].get<double>()});
}

void expect_readable(const json& text, const json& viewport, const std::string& what) {
    EXPECT_TRUE(inside(box_of(text["box"]), viewport)) << what << " is off the screen: " << text.dump();
    EXPECT_FALSE(text["clipped"].get<bool>()) << what << " is cut off: " << text.dump();
    EXPECT_GE(text["fontPx"].get<double>(), 14.0) << what << " is too small: " << text.dump();
}

std::filesystem::path screenshot_dir() {
    return std::filesystem::path(BRENVIK_AGENT_BINARY).parent_path() / "screenshots";
}

json running_app_container(std::size_t index, const std::string& name, const std::string& icon, bool visible) {
    return {{"Names", {"/p" + std::to_string(index)}},
            {"State", "running"},
            {"Labels",
             {{"zqv.app.appUrl", "http://127.0.0.1:" + std::to_string(8080 + index) + "/"},
              {"zqv.app.isVisible", visible ? "true" : "false"},
              {"zqv.app.appName", name},
              {"zqv.app.appIcon", icon}}}};
}

// The agent online against the fake cloud, its containers from a fake engine, and a browser
// whose page shows the agent's screen.
class ScreenLayout : public ::testing::Test {
protected:
    void start(const json& containers) {
        accept_logins(cloud_);
        engine_.reply("GET", "/v1.43/containers/json", FakeReply::json(200, containers));
        dir_.write("config/default.yml", DEVICE_CONFIG + "device_name: " + DEVICE_NAME + "\n");
        agent_.emplace(device_agent(dir_, {{"DOCKER_HOST", "unix://" + engine_.socket_path()}}));
        ASSERT_TRUE(agent_->wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));
        ASSERT_TRUE(browser_.started());
        auto page = browser_.page_url(60s);
        ASSERT_TRUE(page) << "no DevTools endpoint";
        devtools_.emplace(*page);
        std::filesystem::create_directories(screenshot_dir());
    }

    // Loads the screen at the size and waits until the page expression holds.
    void show(int width, int height, const std::string& settled_when) {
        devtools_->call("Emulation.setDeviceMetricsOverride",
                        {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
        devtools_->call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(SCREEN_PORT) + "/"}});
        bool settled = false;
        for (auto end = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms)) {
            try {
                settled = devtools_->evaluate(settled_when) == true;
            } catch (const std::runtime_error&) {
                // The page is still loading: there is nothing to evaluate in yet.
            }
        }
        ASSERT_TRUE(settled) << "the page never reached: " << settled_when;
    }

    void screenshot(const std::string& name) {
        const auto shot = devtools_->call("Page.captureScreenshot", {{"format", "png"}});
        auto png = tolvik::base64::decode_standard(shot["data"].get<std::string>());
        ASSERT_TRUE(png.ok());
        std::ofstream(screenshot_dir() / ("device-screen-" + name + ".png"), std::ios::binary) << *png;
    }

    void mouse(const std::string& type, double x, double y) {
        json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", type == "mouseReleased" ? 0 : 1}};
        if (type != "mouseMoved") event["clickCount"] = 1;
        devtools_->call("Input.dispatchMouseEvent", event);
    }

    // The bar: the logo loaded, the device name and the online state readable.
    void expect_bar(const json& layout) {
        const auto& viewport = layout["viewport"];
        EXPECT_EQ(layout["deviceName"]["text"], DEVICE_NAME);
        EXPECT_EQ(layout["connection"]["text"], "online");
        expect_readable(layout["deviceName"], viewport, "the device name");
        expect_readable(layout["connection"], viewport, "the online state");
        // Our artwork, not a placeholder of a few pixels.
        EXPECT_TRUE(layout["logo"]["loaded"].get<bool>());
        EXPECT_GE(layout["logo"]["naturalWidth"].get<int>(), 64);
    }

    std::optional<DevTools> devtools_;

private:
    FakeCloud cloud_{{.port = 443}};
    FakeEngine engine_;
    TempDir dir_;
    std::optional<AgentProcess> agent_;
    Browser browser_;
};

}  // namespace

TEST_F(ScreenLayout, TilesFillTheScreenApartWithInitialsWholeWordsAndAPressedState) {
    json containers = json::array();
    for (std::size_t i = 0; i < APPS.size(); ++i) {
        containers.push_back(running_app_container(i, APPS[i].name, APPS[i].icon, true));
    }
    ASSERT_NO_FATAL_FAILURE(start(containers));

    for (auto [width, height] : SCREEN_SIZES) {
        const auto size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(show(width, height, R"(document.querySelectorAll(".tile").length === 4 &&
            document.getElementById("connection").textContent === "online" &&
            [...document.images].every((i) => i.complete))"));
        ASSERT_NO_FATAL_FAILURE(screenshot(size));

        const auto layout = devtools_->evaluate(MEASURE);
        const auto& viewport = layout["viewport"];
        ASSERT_EQ(viewport["width"], width);
        expect_bar(layout);
        EXPECT_TRUE(layout["empty"].is_null()) << "the empty state shows beside apps";

        std::vector<std::pair<std::string, Box>> boxes = {{"logo", box_of(layout["logo"]["box"])},
                                                          {"device name", box_of(layout["deviceName"]["box"])},
                                                          {"online state", box_of(layout["connection"]["box"])}};
        std::vector<std::string> colours;
        Box spread{1e9, 1e9, -1e9, -1e9};
        ASSERT_EQ(layout["tiles"].size(), APPS.size());
        for (std::size_t i = 0; i < APPS.size(); ++i) {
            const auto& app = APPS[i];
            const auto& tile = layout["tiles"][i];
            const Box tile_box = box_of(tile["box"]);
            EXPECT_TRUE(inside(tile_box, viewport)) << app.name << " is off the screen: " << tile["box"];
            spread = {std::min(spread.left, tile_box.left), std::min(spread.top, tile_box.top),
                      std::max(spread.right, tile_box.right), std::max(spread.bottom, tile_box.bottom)};

            // The name: whole words, at most two lines, inside its tile.
            const auto& name = tile["name"];
            EXPECT_EQ(name["text"], app.name);
            EXPECT_GE(name["fontPx"].get<double>(), 14.0) << app.name;
            EXPECT_TRUE(within(box_of(name["box"]), tile_box)) << app.name << ": " << name["box"];
            const Box name_box = box_of(name["box"]);
            EXPECT_LE(name["lines"].get<int>(), 2) << app.name;
            EXPECT_THAT(name["brokenWords"], testing::IsEmpty()) << app.name << " is broken inside a word";

            // Its icon, or its initials on a colour of its own.
            boxes.emplace_back(app.name, tile_box);
            const auto& face = app.initials.empty() ? tile["icon"] : tile["initials"];
            if (face.is_null()) {
                ADD_FAILURE() << app.name << " shows " << (app.initials.empty() ? "no icon" : "no initials");
                continue;
            }
            if (app.initials.empty()) {
                EXPECT_TRUE(face["loaded"].get<bool>()) << app.name;
                EXPECT_GE(face["naturalWidth"].get<int>(), 64) << app.name;
            } else {
                EXPECT_EQ(face["text"], app.initials);
                colours.push_back(face["colour"]);
            }
            EXPECT_TRUE(within(box_of(face["box"]), tile_box)) << app.name;
            EXPECT_FALSE(overlap(box_of(face["box"]), name_box)) << app.name;
        }
        for (std::size_t a = 0; a < boxes.size(); ++a) {
            for (std::size_t b = a + 1; b < boxes.size(); ++b) {
                EXPECT_FALSE(overlap(boxes[a].second, boxes[b].second))
                    << boxes[a].first << " overlaps " << boxes[b].first;
            }
        }
        for (std::size_t a = 0; a < colours.size(); ++a) {
            for (std::size_t b = a + 1; b < colours.size(); ++b) {
                EXPECT_NE(colours[a], colours[b]) << "two apps without an icon look alike";
            }
        }
        // The tiles take the screen below the bar, not a corner of it.
        const double below_bar = viewport["height"].get<double>() - layout["bar"]["bottom"].get<double>();
        EXPECT_GE(spread.right - spread.left, 0.85 * viewport["width"].get<double>()) << "tiles span " << spread.left
                                                                                         << " to " << spread.right;
        EXPECT_GE(spread.bottom - spread.top, 0.75 * below_bar) << "tiles span " << spread.top << " to " << spread.bottom;

        // A pressed tile looks pressed; the press ends away from it, so nothing opens.
        const Box first = box_of(layout["tiles"][0]["box"]);
        const double x = (first.left + first.right) / 2, y = (first.top + first.bottom) / 2;
        mouse("mouseMoved", x, y);
        mouse("mousePressed", x, y);
        std::this_thread::sleep_for(500ms);
        const auto pressed = devtools_->evaluate(MEASURE);
        ASSERT_NO_FATAL_FAILURE(screenshot(size + "-pressed"));
        mouse("mouseMoved", 1, 1);
        mouse("mouseReleased", 1, 1);
        EXPECT_NE(pressed["tiles"][0]["background"], layout["tiles"][0]["background"]) << "a pressed tile looks the same";
        EXPECT_EQ(pressed["tiles"][1]["background"], layout["tiles"][1]["background"]);
    }
}

TEST_F(ScreenLayout, WithNoAppToShowTheScreenSaysSo) {
    // A running app that is not to be shown: the list holds it, the screen leaves it out.
    ASSERT_NO_FATAL_FAILURE(start(json::array({running_app_container(0, "Hidden Service", "none", false)})));

    for (auto [width, height] : SCREEN_SIZES) {
        const auto size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(show(width, height, R"((() => { const empty = document.getElementById("no-apps");
            return empty !== null && empty.getClientRects().length > 0 &&
              document.getElementById("connection").textContent === "online" &&
              [...document.images].every((i) => i.complete); })())"));
        ASSERT_NO_FATAL_FAILURE(screenshot("empty-" + size));

        const auto layout = devtools_->evaluate(MEASURE);
        const auto& viewport = layout["viewport"];
        expect_bar(layout);
        EXPECT_TRUE(layout["tiles"].empty());
        ASSERT_FALSE(layout["empty"].is_null());
        EXPECT_THAT(layout["empty"]["text"].get<std::string>(), testing::HasSubstr("No apps"));
        expect_readable(layout["empty"], viewport, "the empty state");
        EXPECT_GE(box_of(layout["empty"]["box"]).top, layout["bar"]["bottom"].get<double>());
    }
}
