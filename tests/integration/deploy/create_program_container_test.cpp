/*
 * Checks the coroutine that creates a program container against a fake Docker engine: the exact
 * JSON body of the create request, the container name in the query, the agent log lines and the id
 * it hands back. A second test has the engine refuse, then reply without an Id. It expects the
 * refusal's message passed through as the error text, and the missing Id reported as a JSON error.
 * Each call is driven to completion by run_awaitable.
 */
#include "parts/deploy/create_program_container.hpp"

#include "platform/log.hpp"
#include "support/fake_engine/fake_engine.hpp"
#include "support/run_awaitable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tolvik;
using parts::deploy::create_program_container;
using parts::manifest::DeploymentManifest;
using test::FakeEngine;
using test::FakeReply;
using ::testing::ElementsAre;

// The program is visible but has no URL or icon, so those two labels read "none" in the expected
// body.
DeploymentManifest sample_manifest() {
    DeploymentManifest manifest;
    manifest.build_id = "b1";
    manifest.registry = {"reg", "u", "secret"};
    manifest.program = {"p1", "My App", "https://b/p1.zip", "app:1"};
    manifest.accessibility = {true, std::nullopt, std::nullopt};
    return manifest;
}

// The request body from Image onward, shared by both cases. A hard realtime container differs only
// by a leading Cmd that runs the program under chrt, so each expected body is built by
// concatenation.
const std::string BODY_AFTER_CMD =
    R"("Image":"reg/app:1","Labels":{"zqv.app.isVisible":"true","zqv.app.appUrl":"none","zqv.app.appIcon":"none",)"
    R"("zqv.app.appName":"My App"},"HostConfig":{"Binds":["/opt/brenvik/programs/p1:/usr/src/app:rw"],)"
    R"("NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})";

TEST(CreateProgramContainer, SendsTheCreateRequestAndGivesTheEnginesId) {
    struct Case {
        bool hard_realtime;
        std::string body;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {false, "{" + BODY_AFTER_CMD,
         {"INFO: Setting bind path to /opt/brenvik/programs/p1:/usr/src/app:rw"}},
        {true, R"({"Cmd":["chrt","-r","99","python","-u","./init.py"],)" + BODY_AFTER_CMD,
         {"INFO: Setting bind path to /opt/brenvik/programs/p1:/usr/src/app:rw", "INFO: Hard realtime enabled."}},
    };
    // A fresh engine per case keeps the first case's recorded request out of the second case's
    // single-request check.
    for (const auto& c : cases) {
        FakeEngine engine;
        engine.reply("POST", "/v1.43/containers/create", FakeReply::json(201, {{"Id", "c0ffee"}, {"Warnings", {}}}));
        log::Capture log;
        auto id = test::run_awaitable(create_program_container(platform::DockerClient(engine.socket_path()),
                                                               sample_manifest(), c.hard_realtime, "reg/",
                                                               "/opt/brenvik/programs"));
        ASSERT_TRUE(id) << id.error().debug();
        EXPECT_EQ(*id, "c0ffee");
        auto requests = engine.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The program id becomes the container's name in the query string.
        EXPECT_EQ(requests[0].target, "/v1.43/containers/create?name=p1");
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(log.records(), c.lines);
    }
}

TEST(CreateProgramContainer, GivesBackTheEnginesRefusalAndUnreadableReplies) {
    FakeEngine engine;
    engine.reply("POST", "/v1.43/containers/create",
                 FakeReply::json(409, {{"message", "Conflict. The container name \"/p1\" is already in use"}}));
    platform::DockerClient docker(engine.socket_path());
    auto refused = test::run_awaitable(create_program_container(docker, sample_manifest(), false, "", "/p"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "Docker responded with status code 409: Conflict. The container name \"/p1\" is already in use");

    // The reply on the same route is replaced, so the second call sees a 201 that carries no Id.
    engine.reply("POST", "/v1.43/containers/create", FakeReply::json(201, {{"Warnings", {}}}));
    auto no_id = test::run_awaitable(create_program_container(docker, sample_manifest(), false, "", "/p"));
    ASSERT_FALSE(no_id);
    // A 201 without an Id is not reported as a refusal but as an unreadable reply, of kind Json.
    EXPECT_EQ(no_id.error().kind, platform::DockerError::Kind::Json);
}

}  // namespace
