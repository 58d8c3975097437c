// The device screen as its browser shows it: at the boards' two screen sizes the device name,
// the online state and three tiles with long names are on the screen, whole, and apart, and
// the artwork has loaded. Chromium is driven over its DevTools protocol; the screenshots stay in
// the build directory (screenshots/device-screen-WxH.png).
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
const std::vector<std::string> APP_NAMES = {"Visitor Registration And Badge Printing",
                                            "Meeting Room Occupancy Dashboard",
                                            "Emergencyevacuationinstructionsdisplay"};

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

// Everything in the page's layout that the check needs, measured by the page itself.
constexpr const char* MEASURE = R"JS((() => {
  const box = (node) => { const r = node.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
  const text = (node) => ({ text: node.textContent, box: box(node),
    clipped: node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight,
    fontPx: parseFloat(getComputedStyle(node).fontSize) });
  const image = (node) => ({ box: box(node), loaded: node.complete && node.naturalWidth > 0,
    naturalWidth: node.naturalWidth });
  return {
    viewport: { width: innerWidth, height: innerHeight },
    logo: image(document.querySelector(".logo")),
    deviceName: text(document.getElementById("device-name")),
    connection: text(document.getElementById("connection")),
    tiles: [...document.querySelectorAll(".tile")].map((tile) => ({ box: box(tile),
      icon: image(tile.querySelector(".tile-icon")), name: text(tile.querySelector(".tile-name")) })),
  };
})())JS";

struct Box {
    double left, top, right, bottom;
};

Box box_of(const json& j) { return {j["left"], j["top"], j["right"], j["bottom"]}; }

bool overlap(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool inside(const Box& a, const json& viewport) {
    return a.left >= 0 && a.top >= 0 && a.right <= viewport["width"].get<double>() &&
           a.bottom <= viewport["height"].get<double>();
}

void expect_readable(const json& text, const json& viewport, const std::string& what) {
    EXPECT_TRUE(inside(box_of(text["box"]), viewport)) << what << " is off the screen: " << text.dump();
    EXPECT_FALSE(text["clipped"].get<bool>()) << what << " is cut off: " << text.dump();
    EXPECT_GE(text["fontPx"].get<double>(), 14.0) << what << " is too small: " << text.dump();
}

std::filesystem::path screenshot_dir() {
    return std::filesystem::path(BRENVIK_AGENT_BINARY).parent_path() / "screenshots";
}

}  // namespace

TEST(ScreenLayout, NameStateAndLongTilesAreReadableAndApartAtBothScreenSizes) {
    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    FakeEngine engine;
    json containers = json::array();
    for (std::size_t i = 0; i < APP_NAMES.size(); ++i) {
        containers.push_back({{"Names", {"/p" + std::to_string(i)}},
                              {"State", "running"},
                              {"Labels",
                               {{"zqv.app.appUrl", "http://127.0.0.1:808" + std::to_string(i) + "/"},
                                {"zqv.app.isVisible", "true"},
                                {"zqv.app.appName", APP_NAMES[i]},
                                {"zqv.app.appIcon", "none"}}}});
    }
    engine.reply("GET", "/v1.43/containers/json", FakeReply::json(200, containers));
    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG + "device_name: " + DEVICE_NAME + "\n");
    AgentProcess agent(device_agent(dir, {{"DOCKER_HOST", "unix://" + engine.socket_path()}}));
    ASSERT_TRUE(agent.wait_for_record("INFO: Transitioning from autonomous mode to online mode.", 30s));

    Browser browser;
    ASSERT_TRUE(browser.started());
    auto page = browser.page_url(60s);
    ASSERT_TRUE(page) << "no DevTools endpoint";
    DevTools devtools(*page);
    std::filesystem::create_directories(screenshot_dir());

    for (auto [width, height] : {std::pair{800, 480}, std::pair{1024, 600}}) {
        const auto size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        devtools.call("Emulation.setDeviceMetricsOverride",
                      {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
        devtools.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(SCREEN_PORT) + "/"}});
        // The page has asked "/apps" and "/state" and its images have arrived.
        bool settled = false;
        for (auto end = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(200ms)) {
            try {
                settled = devtools.evaluate(R"(document.querySelectorAll(".tile").length === 3 &&
                    document.getElementById("connection").textContent === "online" &&
                    [...document.images].every((i) => i.complete))") == true;
            } catch (const std::runtime_error&) {
                // The page is still loading: there is nothing to evaluate in yet.
            }
        }
        ASSERT_TRUE(settled) << "the page never showed three tiles and the online state";

        const auto shot = devtools.call("Page.captureScreenshot", {{"format", "png"}});
        auto png = tolvik::base64::decode_standard(shot["data"].get<std::string>());
        ASSERT_TRUE(png.ok());
        std::ofstream(screenshot_dir() / ("device-screen-" + size + ".png"), std::ios::binary) << *png;

        const auto layout = devtools.evaluate(MEASURE);
        const auto& viewport = layout["viewport"];
        ASSERT_EQ(viewport["width"], width);
        EXPECT_EQ(layout["deviceName"]["text"], DEVICE_NAME);
        EXPECT_EQ(layout["connection"]["text"], "online");
        expect_readable(layout["deviceName"], viewport, "the device name");
        expect_readable(layout["connection"], viewport, "the online state");
        // Our artwork, not a placeholder of a few pixels.
        EXPECT_TRUE(layout["logo"]["loaded"].get<bool>());
        EXPECT_GE(layout["logo"]["naturalWidth"].get<int>(), 64);

        std::vector<std::pair<std::string, Box>> boxes = {{"logo", box_of(layout["logo"]["box"])},
                                                          {"device name", box_of(layout["deviceName"]["box"])},
                                                          {"online state", box_of(layout["connection"]["box"])}};
        ASSERT_EQ(layout["tiles"].size(), APP_NAMES.size());
        for (std::size_t i = 0; i < APP_NAMES.size(); ++i) {
            const auto& tile = layout["tiles"][i];
            EXPECT_EQ(tile["name"]["text"], APP_NAMES[i]);
            expect_readable(tile["name"], viewport, APP_NAMES[i]);
            EXPECT_TRUE(tile["icon"]["loaded"].get<bool>()) << APP_NAMES[i];
            EXPECT_GE(tile["icon"]["naturalWidth"].get<int>(), 64) << APP_NAMES[i];
            EXPECT_TRUE(inside(box_of(tile["icon"]["box"]), viewport)) << APP_NAMES[i];
            EXPECT_FALSE(overlap(box_of(tile["icon"]["box"]), box_of(tile["name"]["box"]))) << APP_NAMES[i];
            boxes.emplace_back(APP_NAMES[i], box_of(tile["box"]));
        }
        for (std::size_t a = 0; a < boxes.size(); ++a) {
            for (std::size_t b = a + 1; b < boxes.size(); ++b) {
                EXPECT_FALSE(overlap(boxes[a].second, boxes[b].second))
                    << boxes[a].first << " overlaps " << boxes[b].first;
            }
        }
    }
}
