// The tunnel update against the fake cloud, with stand-ins for "ip" and "sudo" that note
// every command they are given and fail on request.
#include "parts/cc/wireguard.hpp"

#include "integration/api/api_fixture.hpp"
#include "platform/base64.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::parts::cc;
using test::FakeCloud;
using test::Reply;
using test::run_awaitable;

namespace fs = std::filesystem;

namespace {

// The three cloud paths one full run touches, in order: the local-state report, the configuration
// fetch and the relay-completion notice. The tests count requests per path to tell which steps
// ran.
const std::string LOCAL_STATE = "/agent/authenticated/local-state";
const std::string CONFIG = "/agent/authenticated/cloud-link/config";
const std::string RELAY = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// The plain configuration text. SetUp serves it base64-encoded, and a successful run must leave
// exactly these bytes at settings.config_path.
const std::string CONFIG_FILE = "[Interface]\nPrivateKey = a-key\nAddress = 10.99.0.2/24\n";
// Printed by the scripted "ip --json route list". The first test expects it reported with dst, dev
// renamed to destination, device and the empty flags array dropped.
const std::string ROUTES = R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])";

// Leading text of the error records for a failed state report and a failed fetch. Each case
// appends its own status or error detail after it.
const std::string ROW_11 = "ZQV-E10011 - Cannot notify the server of the local system state.";
const std::string ROW_15 = "ZQV-E10015 - Could not make successful API request to get latest Wireguard config.";

// Command log of a full run while the interface exists. Tests that call update_wireguard_config
// directly compare against the slice from begin() + 1, because that call never reads the route
// table.
const std::vector<std::string> ALL_COMMANDS = {"ip --json route list", "ip link show brenvik0",
                                               "sudo wg-quick down brenvik0", "sudo wg-quick up brenvik0",
                                               "sudo sysctl net.ipv4.ip_forward=1"};

// Only the time-of-day fields are set and the date fields stay zero. Only hour, minute and second
// therefore matter to settings.local_time here.
std::tm at(int hour, int minute, int second = 0) {
    std::tm local{};
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return local;
}

// Each test gets a fresh temp device directory, scripted ip and sudo programs that log to
// state_dir + "/commands", and default cloud replies for all three paths.
class WireguardUpdate : public testing::Test {
protected:
    // The state directory and scripts must exist before settings point at them. The default noon
    // clock keeps every test outside the quiet window tested further down.
    void SetUp() override {
        test::log_everything_but_the_http_client();
        const auto bin = device.dir / "bin";
        fs::create_directories(bin);
        const auto state = (device.dir / "state").string();
        fs::create_directories(state);
        write(state + "/routes.json", ROUTES);
        // The empty marker makes the ip script's last test succeed for "link show brenvik0", since
        // spaces become dashes: ip-link-show-brenvik0. The interface therefore counts as present
        // until a test removes this file.
        write(state + "/ip-link-show-brenvik0", "");
        // Both note their arguments; "ip" prints the table, answers the interface check by
        // whether its marker file exists, and "sudo" fails when a "fail-" file holds the
        // error output for that command.
        settings.commands.ip_program = script(bin / "ip",
            "echo \"ip $*\" >> " + state + "/commands\n"
            "if [ \"$1\" = --json ]; then cat " + state + "/routes.json;"
            " exit $(cat " + state + "/routes-status 2>/dev/null || echo 0); fi\n"
            "[ -e \"" + state + "/ip-$(echo \"$*\" | tr ' ' -)\" ]\n");
        // For "sudo wg-quick up brenvik0" the script looks for fail-wg-quick-up-brenvik0. Without
        // that file the if is skipped and the script exits 0.
        settings.commands.sudo_program = script(bin / "sudo",
            "echo \"sudo $*\" >> " + state + "/commands\n"
            "f=\"" + state + "/fail-$(echo \"$*\" | tr ' ' -)\"\n"
            "if [ -e \"$f\" ]; then cat \"$f\" >&2; exit 1; fi\n");
        // Kept for fail_command and commands(), which both build paths under it.
        state_dir = state;

        // The device settings carry the credentials the first test expects in the Agent-Id and
        // Agent-Secret headers.
        settings.api = device.settings;
        fs::create_directories(device.dir / "wireguard");
        // The configuration sits alone in its own directory, so the first test can count entries
        // there to see that no temporary file remains.
        settings.config_path = device.dir / "wireguard" / "brenvik0.conf";
        // Zero pause between down and up keeps each restart fast.
        settings.interface_down_pause = 0ms;
        // 12:00 is outside 05:00 to 05:02:59, the range in which a run does nothing.
        settings.local_time = [] { return at(12, 0); };

        // Defaults for every run. Cases override a single request with reply_once.
        cloud.reply("POST", LOCAL_STATE, {});
        cloud.reply("GET", CONFIG, {.body = config_reply(base64::encode_standard(CONFIG_FILE))});
        cloud.reply("POST", RELAY, {});
    }

    // The text goes in unencoded, so callers pass either proper base64 or deliberately broken
    // base64 such as "YWJjZA". The relay list is always empty.
    static std::string config_reply(const std::string& text) {
        return nlohmann::json{{"wireguardConfigFile", text}, {"relays", nlohmann::json::array()}}.dump();
    }

    // Truncates any existing file. Failures are not checked.
    static void write(const fs::path& path, const std::string& content) { std::ofstream(path) << content; }

    // The owner needs execute permission, or the agent cannot run the script as ip or sudo.
    static std::string script(const fs::path& path, const std::string& body) {
        write(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    // "fail-wg-quick-up-brenvik0" and the like.
    void fail_command(const std::string& name, const std::string& error_output) {
        // The file's contents become the command's stderr, and its existence makes sudo exit 1.
        write(state_dir + "/fail-" + name, error_output);
    }

    // If nothing has run since the log was removed, the stream fails to open and the result is an
    // empty vector.
    std::vector<std::string> commands() const {
        std::ifstream in(state_dir + "/commands");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Runs the whole flow (report, fetch, restart, notify) on a fresh context until it finishes.
    void run_update() { run_awaitable(get_latest_wireguard_config(settings)); }

    // Members initialise in declaration order: cloud must exist before device reads its
    // api_base_url.
    test::TrustTestCa trust;
    FakeCloud cloud;
    test::ApiDevice device{cloud.api_base_url()};
    wireguard::WireguardSettings settings;
    std::string state_dir;
};

}  // namespace

// The reference run: every step succeeds and the interface already exists.
TEST_F(WireguardUpdate, ASuccessfulRunReportsRestartsAndNotifiesInOrder) {
    // A 0644 old file shows that the write sets the mode to 0600 rather than keeping the old one.
    write(settings.config_path, "the old file\n");
    fs::permissions(settings.config_path, fs::perms(0644));
    log::Capture capture;
    run_update();

    // The file is written between bringing the interface down and bringing it up, and the relay
    // notice is the last record.
    EXPECT_EQ(capture.records(), (std::vector<std::string>{
                                     "INFO: Initiating request to get latest Wireguard config.",
                                     "INFO: Informed cloud of local system state.",
                                     "INFO: Bringing down interface brenvik0",
                                     "INFO: Wireguard interface configuration file updated successfully",
                                     "INFO: Bringing up interface brenvik0",
                                     "INFO: Ensuring packet forwarding is enabled",
                                     "INFO: Kernel packet forwarding enabled",
                                     "INFO: Wireguard interface restarted successfully",
                                     "INFO: Informed cloud that the latest relay configuration requests have been met.",
                                 }));
    EXPECT_EQ(commands(), ALL_COMMANDS);
    EXPECT_EQ(test::read_file(settings.config_path), CONFIG_FILE);
    // Masking with perms::all drops any type bits so only the mode is compared.
    EXPECT_EQ(fs::status(settings.config_path).permissions() & fs::perms::all, fs::perms(0600));
    // Exactly one entry means brenvik0.conf itself. A leftover temporary file would make this 2.
    auto left = std::distance(fs::directory_iterator(settings.config_path.parent_path()), fs::directory_iterator());
    EXPECT_EQ(left, 1) << "no temporary file is left beside it";

    auto report = cloud.requests("POST", LOCAL_STATE);
    ASSERT_EQ(report.size(), 1u);
    // The body is compact JSON with the renamed keys and no flags field, matching ROUTES traced
    // through the report.
    EXPECT_EQ(report[0].body, R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"}]})");
    auto fetch = cloud.requests("GET", CONFIG);
    ASSERT_EQ(fetch.size(), 1u);
    // Both the report and the fetch must carry the device credentials and a JSON content type.
    for (const auto& request : {report[0], fetch[0]}) {
        EXPECT_EQ(request.header("Agent-Id"), test::AGENT_ID);
        EXPECT_EQ(request.header("Agent-Secret"), test::AGENT_SECRET);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(cloud.requests("POST", RELAY).size(), 1u);
}

// Both cases share one fixture and run in turn, so the routes-status file from the second case is
// never removed.
TEST_F(WireguardUpdate, AFailedLocalStateReportDoesNotStopTheFetch) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string line;
    };
    // The first case refuses the POST once with a 500. The second makes the route read exit 1
    // after printing the table, so no report is sent at all.
    const std::vector<Case> cases = {
        {"refused with 500", [&] { cloud.reply_once("POST", LOCAL_STATE, {.status = 500, .body = "down"}); },
         "ERROR: " + ROW_11 + " Status code of 500."},
        {"routing table unreadable", [&] { write(state_dir + "/routes-status", "1"); },
         "ERROR: " + ROW_11 + ". Error: "},
    };
    for (const auto& c : cases) {
        c.arrange();
        log::Capture capture;
        auto before = cloud.requests("GET", CONFIG).size();
        run_update();
        // Only the prefix is compared, because the text after "Error: " comes from elsewhere.
        EXPECT_EQ(test::records_starting(capture, "ERROR: ").at(0).substr(0, c.line.size()), c.line) << c.name;
        // Each case must still add exactly one GET of the configuration.
        EXPECT_EQ(cloud.requests("GET", CONFIG).size(), before + 1) << c.name;
        EXPECT_TRUE(test::any_record_contains(capture, "INFO: Wireguard interface restarted successfully")) << c.name;
    }
    // The refused POST in the first case still reaches the cloud. The second case sends none,
    // giving a total of 1.
    EXPECT_EQ(cloud.requests("POST", LOCAL_STATE).size(), 1u) << "an unreadable table is not sent";
}

// Each case makes only the fetch fail, once. The report and the other defaults stay in place.
TEST_F(WireguardUpdate, WithoutAConfigurationNothingIsTouched) {
    struct Case {
        std::string name;
        Reply reply;
        std::string line;
    };
    // The cases cover a 404, a body missing the key, a duplicated key (which the parser rejects
    // rather than taking either value) and a body that is not JSON.
    const std::vector<Case> cases = {
        {"refused with 404", {.status = 404, .body = "no link"}, "ERROR: " + ROW_15 + ". Status code of 404."},
        {"200 without the key", {.body = R"({"config":"x"})"},
         "ERROR: " + ROW_15 + ". Error: missing field `wireguardConfigFile`"},
        {"200 with the key twice", {.body = R"({"wireguardConfigFile":"YQ==","wireguardConfigFile":"YQ=="})"},
         "ERROR: " + ROW_15 + ". Error: duplicate field `wireguardConfigFile`"},
        {"200 not JSON", {.body = "<html>"}, "ERROR: " + ROW_15 + ". Error: "},
    };
    for (const auto& c : cases) {
        cloud.reply_once("GET", CONFIG, c.reply);
        log::Capture capture;
        run_update();
        auto records = capture.records();
        // Three records: the initiating line, the state report, and the fetch error last.
        ASSERT_EQ(records.size(), 3u) << c.name;
        EXPECT_EQ(records[2].substr(0, c.line.size()), c.line) << c.name;
    }
    // Four cases, four route reads, and no interface check or wg-quick command in any of them.
    EXPECT_EQ(commands(), std::vector<std::string>(4, "ip --json route list")) << "only the table was read";
    EXPECT_TRUE(cloud.requests("POST", RELAY).empty());
}

// A bad file only fails the write. The interface is still cycled, but the call reports failure.
TEST_F(WireguardUpdate, AConfigurationThatCannotBeWrittenStillBringsTheInterfaceUp) {
    struct Case {
        std::string name;
        std::string config_text;
        bool remove_directory;
    };
    // The first two cases fail the base64 decode. The third decodes fine, but the directory is
    // gone.
    const std::vector<Case> cases = {
        {"a space inside the base64", "YWJj ZA==", false},
        {"base64 missing its padding", "YWJjZA", false},
        {"no wireguard directory", base64::encode_standard(CONFIG_FILE), true},
    };
    for (const auto& c : cases) {
        // The old file is written first so the unwritten cases can show it is left as it was.
        write(settings.config_path, "the old file\n");
        if (c.remove_directory) fs::remove_all(settings.config_path.parent_path());
        // Removing the log means commands() sees only this case's commands.
        fs::remove(state_dir + "/commands");
        log::Capture capture;
        // Calling update_wireguard_config directly skips the route read and the cloud requests.
        EXPECT_FALSE(run_awaitable(update_wireguard_config(c.config_text, settings))) << c.name;
        // Everything but the route read still runs, including down, up and sysctl.
        EXPECT_EQ(commands(), std::vector<std::string>(ALL_COMMANDS.begin() + 1, ALL_COMMANDS.end())) << c.name;
        // Exactly two errors, the file one first, then the restart failure it causes.
        EXPECT_EQ(test::records_starting(capture, "ERROR: "),
                  (std::vector<std::string>{"ERROR: Could not update local Wireguard interface configuration file",
                                            "ERROR: Could not restart the local Wireguard interface"}))
            << c.name;
        if (c.remove_directory) {
            EXPECT_FALSE(fs::exists(settings.config_path.parent_path())) << "the directory is not made";
        } else {
            EXPECT_EQ(test::read_file(settings.config_path), "the old file\n") << c.name;
        }
    }
    // The whole run ends there, without the notification.
    cloud.reply_once("GET", CONFIG, {.body = config_reply("YWJjZA")});
    log::Capture capture;
    run_update();
    EXPECT_TRUE(test::any_record_contains(capture, "ERROR: Could not restart the local Wireguard interface"));
    EXPECT_TRUE(cloud.requests("POST", RELAY).empty());
}

// The marker is removed, so the check fails and no down command is issued.
TEST_F(WireguardUpdate, CommandFailuresAreLoggedAndOnlyTheUpCounts) {
    // The interface is absent, so it is not taken down; "wg-quick up" fails.
    fs::remove(state_dir + "/ip-link-show-brenvik0");
    // The trailing 0xff byte is not valid UTF-8, which tests how the error output is rendered.
    fail_command("wg-quick-up-brenvik0", "RTNETLINK answers: Operation not permitted\xff\n");
    log::Capture capture;
    run_update();
    // The sysctl still runs after the failed up.
    EXPECT_EQ(commands(), (std::vector<std::string>{"ip --json route list", "ip link show brenvik0",
                                                     "sudo wg-quick up brenvik0", "sudo sysctl net.ipv4.ip_forward=1"}));
    EXPECT_TRUE(test::any_record_contains(capture, "INFO: Could not find interface brenvik0 to bring down."));
    // The invalid byte becomes U+FFFD (EF BF BD in UTF-8) and the newline is written as the two
    // characters backslash and n.
    EXPECT_TRUE(test::any_record_contains(capture, "ERROR: ZQV-E10013 - Could not bring up the Wireguard interface.. "
                                                   "RTNETLINK answers: Operation not permitted\xEF\xBF\xBD\\n"));
    // A failed up alone fails the restart, and no relay notice follows.
    EXPECT_TRUE(test::any_record_contains(capture, "ERROR: Could not restart the local Wireguard interface"));
    EXPECT_TRUE(cloud.requests("POST", RELAY).empty());
}

// The error output holds a CR LF, a whole line shaped like an INFO record, and a terminal escape
// sequence.
TEST_F(WireguardUpdate, ToolErrorOutputCannotForgeARecord) {
    // wg-quick repeats lines of the cloud's file in its error output.
    const std::string forged = "2024-05-01T12:00:00Z [Brenvik Agent] INFO: Wireguard interface restarted successfully";
    fail_command("wg-quick-up-brenvik0", "[#] ip link add brenvik0\r\n" + forged + "\n\x1b[2K");
    log::Capture capture;
    run_update();
    // All three controls appear escaped as text: \r\n, \n and \x1b.
    const std::string expected = "ERROR: ZQV-E10013 - Could not bring up the Wireguard interface.. "
                                 "[#] ip link add brenvik0\\r\\n" + forged + "\\n\\x1b[2K";
    EXPECT_TRUE(capture.contains(expected));
    for (const auto& record : capture.records()) {
        // No captured record may contain a raw CR, LF or ESC, so the forged line stays inside the
        // error record.
        EXPECT_EQ(record.find_first_of("\r\n\x1b"), std::string::npos) << record;
    }
}

// Of the sudo commands, only the up decides the outcome: a failed down or sysctl is logged and the
// run goes on to notify.
TEST_F(WireguardUpdate, AFailingDownOrSysctlDoesNotStopTheRestart) {
    fail_command("wg-quick-down-brenvik0", "wg-quick: `brenvik0' is not a WireGuard interface\n");
    // sudo's arguments "sysctl net.ipv4.ip_forward=1" become this name once the space is turned
    // into a dash.
    fail_command("sysctl-net.ipv4.ip_forward=1", "permission denied\n");
    log::Capture capture;
    run_update();
    EXPECT_EQ(commands(), ALL_COMMANDS);
    EXPECT_TRUE(test::any_record_contains(capture, "ERROR: ZQV-E10012 - Could not bring down the Wireguard interface.. "
                                                   "wg-quick: `brenvik0' is not a WireGuard interface\\n"));
    EXPECT_TRUE(test::any_record_contains(capture, "ERROR: Could not enable kernel packet forwarding (second layer)"));
    EXPECT_TRUE(test::any_record_contains(capture, "INFO: Wireguard interface restarted successfully"));
    EXPECT_EQ(cloud.requests("POST", RELAY).size(), 1u);
}

// The ip program path does not exist, so the check cannot run at all.
TEST_F(WireguardUpdate, AnInterfaceCheckThatCannotRunCountsAsAbsent) {
    wireguard::Commands commands{.ip_program = (device.dir / "no-such-ip").string(),
                                 .sudo_program = settings.commands.sudo_program};
    log::Capture capture;
    // bring_down_wireguard_interface is called directly and returns false when the interface is
    // treated as absent.
    EXPECT_FALSE(run_awaitable(wireguard::bring_down_wireguard_interface("brenvik0", commands)));
    // Two records: the failed check, then the same not-found line an absent interface gives.
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  "ERROR: ZQV-E10014 - Could not check if the interface in question existed.. Checked for interface "
                  "brenvik0",
                  "INFO: Could not find interface brenvik0 to bring down."}));
    // this-> is needed because the local commands variable hides the member function. No script
    // ran, so the log is empty.
    EXPECT_TRUE(this->commands().empty()) << "no wg-quick without the interface";
}

// The window starts at 05:00:00 and ends before 05:03:00. 17:01 runs, so the hour is compared on
// the 24-hour clock.
TEST_F(WireguardUpdate, NothingHappensFromFiveToThreeMinutesPastFive) {
    struct Case {
        std::tm local;
        bool runs;
    };
    const std::vector<Case> cases = {
        {at(4, 59, 59), true}, {at(5, 0, 0), false}, {at(5, 1, 0), false},
        {at(5, 2, 59), false}, {at(5, 3, 0), true},  {at(17, 1, 0), true},
    };
    for (const auto& c : cases) {
        // The lambda captures the case's time by value, so it outlives the loop variable.
        settings.local_time = [local = c.local] { return local; };
        fs::remove(state_dir + "/commands");
        // The total request count across all paths, to check that a skipped run sends nothing.
        auto before = cloud.requests().size();
        log::Capture capture;
        run_update();
        auto label = std::to_string(c.local.tm_hour) + ":" + std::to_string(c.local.tm_min);
        // A skipped run logs nothing, runs no command and sends no request. A run that goes ahead
        // does all three.
        EXPECT_EQ(capture.records().empty(), !c.runs) << label;
        EXPECT_EQ(commands().empty(), !c.runs) << label;
        EXPECT_EQ(cloud.requests().size() == before, !c.runs) << label;
    }
}

// handle_request_to_get_latest_wireguard_config only spawns the update on the executor and returns
// at once.
TEST_F(WireguardUpdate, TheCloudsRequestStartsAnUpdateWithoutWaitingForIt) {
    log::Capture capture;
    std::vector<std::string> at_return;
    auto ask = [&]() -> boost::asio::awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        handle_request_to_get_latest_wireguard_config(executor, settings);
        // Records are copied right after the call returns, before the spawned update has had a
        // chance to log.
        at_return = capture.records();
    };
    run_awaitable(ask());
    // Only the responding line exists when the call returns.
    EXPECT_EQ(at_return, std::vector<std::string>{"INFO: Responding to request to get latest Wireguard config."});
    // The context ran on until the spawned update had finished.
    EXPECT_TRUE(test::any_record_contains(capture, "INFO: Wireguard interface restarted successfully"));
    EXPECT_EQ(cloud.requests("POST", RELAY).size(), 1u);
}
