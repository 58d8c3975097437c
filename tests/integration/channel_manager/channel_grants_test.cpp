// The channel grants request against the fake cloud's REST API.

#include "channel_fixture.hpp"

#include <gtest/gtest.h>

namespace tolvik::test {
namespace {

using Grants = std::optional<std::vector<channel_manager::manager::ChannelGrant>>;

// The channel client sends "Agent-ID", while the wireguard requests use "Agent-Id". Header names
// are compared exactly as written.
TEST(ChannelGrants, SendsTheStartUpCredentialsWithAgentIdSpelledItsOwnWay) {
    ChannelFixture f;
    // The extra "surplus" object must be ignored rather than fail the parse.
    f.cloud.reply("GET", std::string(GRANTS_PATH),
                  {.body = R"([{"url":"wss://h/c","channelName":"n","surplus":{"a":1},
                              "channelType":{"type":"program-log-channel","programId":"p1"}}])"});
    // The client reads the configuration file when it is built, so the rewrite below comes too
    // late for it.
    auto client = f.client();
    // A later change of the file does not reach the request.
    f.dir.write("config/default.yml", "agent_id: changed\nagent_secret: changed\n");
    auto grants = f.runtime->run(client->get_channel_grants());
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);
    EXPECT_EQ((*grants)[0].url, "wss://h/c");
    EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");

    auto request = f.cloud.wait_for_request("GET", GRANTS_PATH, WAIT);
    ASSERT_TRUE(request);
    // A GET with no body and no Content-Type header.
    EXPECT_TRUE(request->body.empty());
    EXPECT_FALSE(request->header("Content-Type"));
    // Only Accept and Agent-* headers are kept, in the order sent, so both their order and their
    // exact spelling are checked.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : request->headers) {
        if (header.first == "Accept" || header.first.starts_with("Agent-")) ours.push_back(header);
    }
    std::vector<std::pair<std::string, std::string>> expected{
        {"Accept", "application/json"}, {"Agent-ID", "agent-7"}, {"Agent-Secret", "s3cret-value"}};
    EXPECT_EQ(ours, expected);
}

TEST(ChannelGrants, RepliesThatGiveNoGrantsSayWhyAtDebugLevel) {
    struct Case {
        Reply reply;
        std::optional<std::size_t> grants;
        std::string record_start;
    };
    // Cases: a 299 reply with a padded empty array still gives zero grants and no record. An empty
    // 204 body, a grant without programId, and an object instead of an array all fail to
    // deserialize. The last two are error statuses.
    std::vector<Case> cases{
        {{.status = 299, .body = " [] "}, 0, ""},
        {{.status = 204}, std::nullopt, "DEBUG: Failed to deserialize response: "},
        {{.body = R"([{"url":"u","channelName":"n","channelType":{"type":"program-log-channel"}}])"}, std::nullopt,
         "DEBUG: Failed to deserialize response: "},
        {{.body = R"({"url":"u"})"}, std::nullopt, "DEBUG: Failed to deserialize response: "},
        {{.status = 404, .body = "no such agent"}, std::nullopt,
         "DEBUG: Get channel grants API call failed with status: 404 Response body: no such agent"},
        {{.status = 500, .body = "bad\xff"}, std::nullopt,
         "DEBUG: Get channel grants API call failed with status: 500 Response body: bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case keeps each case's records apart.
        ChannelFixture f;
        f.cloud.reply("GET", std::string(GRANTS_PATH), c.reply);
        auto grants = f.runtime->run(f.client()->get_channel_grants());
        EXPECT_EQ(grants.has_value(), c.grants.has_value()) << c.reply.status;
        if (grants && c.grants) { EXPECT_EQ(grants->size(), *c.grants); }
        auto records = f.capture.records();
        // With an empty record_start the predicate is always false, so found stays at end().
        auto found = std::find_if(records.begin(), records.end(), [&](const std::string& r) {
            return !c.record_start.empty() && r.starts_with(c.record_start);
        });
        if (!c.record_start.empty()) {
            EXPECT_NE(found, records.end()) << c.record_start;
            // The status and body are the whole record.
            if (c.reply.status >= 300 && found != records.end()) {
                EXPECT_EQ(*found, c.record_start);
            }
        }
    }
}

// The cloud holds the request open, so only the client's 300ms limit can end it, well under the 3s
// bound.
TEST(ChannelGrants, NoReplyWithinTheTimeLimitOrNoCloudAtAllGivesNothing) {
    ChannelFixture f;
    f.cloud.reply("GET", std::string(GRANTS_PATH), {.never_answer = true});
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.runtime->run(f.client(300ms)->get_channel_grants()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // Port 1 on localhost gives a connection failure, which tests a second way of getting nothing.
    channel_manager::api::ChannelApiClient unreachable(parts::config::AgentConfig(f.config_file), "https://127.0.0.1:1");
    EXPECT_FALSE(f.runtime->run(unreachable.get_channel_grants()));
    auto failures = 0;
    // One failure record from the timeout and one from the refused connection: 2 in all.
    for (const auto& record : f.capture.records()) failures += record.starts_with("DEBUG: Failed to send request: ");
    EXPECT_EQ(failures, 2);
}

TEST(ChannelGrants, AnAgentIdThatWouldSplitOrCutItsHeaderFailsBeforeAnythingIsSent) {
    // YAML escapes: a CR LF, a lone LF, a NUL.
    for (std::string agent_id : {"agent-7\\r\\nX-Injected: yes", "agent-7\\nX-Injected: yes", "agent-7\\0tail"}) {
        ChannelFixture f;
        // An empty grant list means any request that got through would have succeeded.
        f.grants({});
        // Double quotes make YAML turn the escapes into real control characters in agent_id.
        f.dir.write("config/default.yml", "agent_id: \"" + agent_id + "\"\nagent_secret: s3cret-value\n");
        EXPECT_FALSE(f.runtime->run(f.client()->get_channel_grants())) << agent_id;
        auto records = f.capture.records();
        // Each id fails once, at the send step.
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [](const std::string& r) { return r.starts_with("DEBUG: Failed to send request: "); }),
                  1)
            << agent_id;
        // The cloud saw no request, so the header was rejected before the connection.
        EXPECT_TRUE(f.cloud.requests().empty()) << agent_id;
    }
}

}  // namespace
}  // namespace tolvik::test
