#pragma once
// The device the end-to-end tests start: the agent in a directory of its own, trusting the
// test CA, with its info lines on, and a cloud that lets it log in with a broker channel.
#include "support/agent_process.hpp"
#include "support/fake_cloud/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <map>
#include <string>

namespace tolvik::test {

inline const std::string DEVICE_CONFIG = "agent_id: agent-1\nagent_secret: secret-1\n";

// Every login succeeds and names the broker channel "persistent/agent-1".
inline void accept_logins(FakeCloud& cloud, const std::string& broker_token = "t0ken") {
    cloud.reply("POST", "/agent/authenticate",
                {.body = R"({"commandAndControlChannel":{"channel":"persistent/agent-1","token":")" + broker_token +
                         R"("}})"});
}

// The agent's start in `dir`, which holds its configuration; `env` adds to the usual variables.
inline AgentProcess::Options device_agent(const TempDir& dir, std::map<std::string, std::string> env = {}) {
    env.emplace("SSL_CERT_FILE", TestCa::get().ca_file.string());
    env.emplace("LOG_FILTER_LEVEL", "info");
    return {.working_dir = dir.path(), .args = {"start"}, .env = std::move(env)};
}

}  // namespace tolvik::test
