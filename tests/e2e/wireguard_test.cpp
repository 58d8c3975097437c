// The cloud link: going online, the production binary reports its routes, installs the
// wg-quick file the cloud serves and brings "brenvik0" up with the real wg-quick (on
// wireguard-go here), then does it all again when the broker asks for the latest config.
#include "e2e/cloud_device.hpp"
#include "platform/base64.hpp"
#include "runtime/run_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using namespace tolvik;
using namespace tolvik::test;

namespace {

const std::string LOCAL_STATE = "/agent/authenticated/local-state";
const std::string CONFIG = "/agent/authenticated/cloud-link/config";
const std::string RELAY = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
const std::string CONFIG_PATH = "/etc/wireguard/brenvik0.conf";

std::string command_output(const std::vector<std::string>& argv) {
    auto ran = runtime::run_process_blocking(argv);
    if (!ran || !ran->success()) return {};
    auto text = ran->stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string wg_quick_file(const std::string& address) {
    auto private_key = command_output({"wg", "genkey"});
    auto peer_key = command_output({"sh", "-c", "wg genkey | wg pubkey"});
    return "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + address +
           "\n\n[Peer]\nPublicKey = " + peer_key + "\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 10.99.0.0/24\n";
}

std::string config_reply(const std::string& file) {
    return nlohmann::json{{"wireguardConfigFile", base64::encode_standard(file)}}.dump();
}

std::string envelope(const std::string& message_id, const nlohmann::json& message) {
    return nlohmann::json{{"messageId", message_id}, {"payload", base64::encode_standard(message.dump())}}.dump();
}

bool interface_exists() {
    auto shown = runtime::run_process_blocking({"ip", "link", "show", "brenvik0"}, runtime::Output::Discard,
                                               runtime::Output::Discard);
    return shown && shown->success();
}

// The first update on a fresh device, line by line: there is no interface to bring down yet.
const std::vector<std::string> FIRST_UPDATE = {
    "INFO: Initiating request to get latest Wireguard config.",
    "INFO: Informed cloud of local system state.",
    "INFO: Bringing down interface brenvik0",
    "INFO: Could not find interface brenvik0 to bring down.",
    "INFO: Wireguard interface configuration file updated successfully",
    "INFO: Bringing up interface brenvik0",
    "INFO: Ensuring packet forwarding is enabled",
    "INFO: Kernel packet forwarding enabled",
    "INFO: Wireguard interface restarted successfully",
    "INFO: Informed cloud that the latest relay configuration requests have been met.",
};

// The agent's records that are lines of the tunnel update, in their order.
std::vector<std::string> update_lines(const AgentProcess& agent) {
    std::vector<std::string> found;
    for (const auto& record : agent.records()) {
        bool ours = std::find(FIRST_UPDATE.begin(), FIRST_UPDATE.end(), record) != FIRST_UPDATE.end();
        if (ours || record.find("Wireguard") != std::string::npos || record.find("ZQV-E1001") != std::string::npos) {
            found.push_back(record);
        }
    }
    return found;
}

class CloudLink : public testing::Test {
protected:
    // wireguard-go ends once its interface is gone.
    void TearDown() override {
        (void)runtime::run_process_blocking({"ip", "link", "delete", "brenvik0"}, runtime::Output::Discard,
                                            runtime::Output::Discard);
    }
};

}  // namespace

TEST_F(CloudLink, GoingOnlineInstallsTheTunnelAndTheBrokerCanAskForItAgain) {
    ASSERT_TRUE(runtime::run_process_blocking({"sudo", "-n", "true"})->success()) << "sudo must not ask here";
    const auto first = wg_quick_file("10.99.0.2/24");
    const auto second = wg_quick_file("10.99.0.3/24");
    ASSERT_FALSE(first.empty() || second.empty());
    // An older file with a wider mode: the new one must still be for its owner only.
    std::ofstream(CONFIG_PATH) << "[Interface]\n";
    ::chmod(CONFIG_PATH.c_str(), 0644);

    FakeCloud cloud({.port = 443});
    accept_logins(cloud);
    cloud.reply("POST", LOCAL_STATE, {});
    cloud.reply_once("GET", CONFIG, {.body = config_reply(first)});
    cloud.reply("GET", CONFIG, {.body = config_reply(second)});
    cloud.reply("POST", RELAY, {});

    TempDir dir;
    dir.write("config/default.yml", DEVICE_CONFIG);
    AgentProcess agent(device_agent(dir));

    ASSERT_TRUE(cloud.wait_for_request("POST", RELAY, 60s))
        << "no relay notification; the log: " << testing::PrintToString(agent.records());
    // The agent logs the notification once the cloud's reply is in, a moment after the request.
    ASSERT_TRUE(agent.wait_for_record(
        "INFO: Informed cloud that the latest relay configuration requests have been met.", 5s));
    EXPECT_EQ(update_lines(agent), FIRST_UPDATE);
    EXPECT_TRUE(interface_exists());
    EXPECT_NE(command_output({"ip", "-4", "addr", "show", "brenvik0"}).find("10.99.0.2/24"), std::string::npos);
    EXPECT_EQ(read_file(CONFIG_PATH), first);
    struct stat file {};
    ASSERT_EQ(::stat(CONFIG_PATH.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    auto report = cloud.requests("POST", LOCAL_STATE);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].body, R"({"localRouteTable":[]})") << "a fresh namespace has no IPv4 routes of its own";
    EXPECT_EQ(report[0].header("Agent-Id"), "agent-1");

    // The broker's request: acknowledged as soon as it is read, long before the update is
    // over. It is read at the receive task's next turn, which may wait out a connect cycle
    // (a login and the 2 s pause, both holding the mode): seconds on a busy machine.
    auto broker = cloud.wait_for_broker(60s);
    ASSERT_TRUE(broker) << "no broker link";
    broker->send_text(envelope("wg-1", {{"type", "wireguard:let-latest-config"}}));
    ASSERT_TRUE(broker->wait_for_frame(
        [](const Frame& f) { return f.data == R"({"ack":true,"messageId":"wg-1"})"; }, 10s));
    EXPECT_TRUE(agent.wait_for_record("INFO: Responding to request to get latest Wireguard config.", 1s));
    EXPECT_EQ(agent.count("INFO: Wireguard interface restarted successfully"), 1u);

    // Down for the pause, then up again with the new file.
    bool went_down = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!went_down && std::chrono::steady_clock::now() < deadline) {
        went_down = !interface_exists();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(went_down);
    ASSERT_TRUE(cloud.wait_for_request("POST", RELAY, 30s, 2)) << "no second relay notification";
    EXPECT_TRUE(interface_exists());
    EXPECT_NE(command_output({"ip", "-4", "addr", "show", "brenvik0"}).find("10.99.0.3/24"), std::string::npos);
    EXPECT_EQ(read_file(CONFIG_PATH), second);
    EXPECT_EQ(agent.count("INFO: Could not find interface brenvik0 to bring down."), 1u) << "present the second time";
    EXPECT_EQ(agent.count("INFO: Wireguard interface restarted successfully"), 2u);
    auto second_report = cloud.wait_for_request("POST", LOCAL_STATE, 1s, 2);
    ASSERT_TRUE(second_report);
    EXPECT_EQ(second_report->body,
              R"({"localRouteTable":[{"destination":"10.99.0.0/24","gateway":null,"device":"brenvik0"}]})");

    for (const auto& record : agent.records()) EXPECT_EQ(record.find("PrivateKey"), std::string::npos) << record;
}
