/*
 * Checks the container-create body built from a deployment manifest, and the bind string that
 * mounts the program's bundle directory into the container. The body is compared as dumped text,
 * so key order, label values written as strings and the host settings all count.
 */
#include "parts/deploy/create_program_container.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tolvik::parts::deploy::program_bind_path;
using tolvik::parts::deploy::program_container_body;
using tolvik::parts::manifest::DeploymentManifest;

DeploymentManifest sample_manifest() {
    DeploymentManifest manifest;
    manifest.device_name = "dev";
    manifest.build_id = "b1";
    manifest.registry = {"reg", "u", "secret"};
    manifest.program = {"p1", "My App", "https://b/p1.zip", "app:1"};
    manifest.accessibility = {true, "http://localhost:8080", "icon.png"};
    return manifest;
}

TEST(ProgramContainerBody, BindsTheBundleDirectoryOfTheProgram) {
    // The programs directory and the program id are joined with exactly one slash whether or not
    // the directory ends in one. The result is mapped read-write onto /usr/src/app.
    EXPECT_EQ(program_bind_path("/opt/brenvik/programs", "p1"), "/opt/brenvik/programs/p1:/usr/src/app:rw");
    EXPECT_EQ(program_bind_path("/tmp/x/", "p1"), "/tmp/x/p1:/usr/src/app:rw");
}

TEST(ProgramContainerBody, IsExactlyTheEnginesCreateBody) {
    std::string bind = program_bind_path("/opt/brenvik/programs", "p1");
    EXPECT_EQ(program_container_body(sample_manifest(), false, "reg/", bind).dump(),
              R"({"Image":"reg/app:1",)"
              R"("Labels":{"zqv.app.isVisible":"true","zqv.app.appUrl":"http://localhost:8080",)"
              R"("zqv.app.appIcon":"icon.png","zqv.app.appName":"My App"},)"
              R"("HostConfig":{"Binds":["/opt/brenvik/programs/p1:/usr/src/app:rw"],"NetworkMode":"host",)"
              R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");

    // Hard realtime only adds a Cmd key, placed first, that runs the program under chrt at
    // round-robin priority 99. Once Cmd is erased, the body equals the plain one.
    auto hard_realtime = program_container_body(sample_manifest(), true, "reg/", bind);
    EXPECT_EQ(hard_realtime.begin().key(), "Cmd");
    EXPECT_EQ(hard_realtime["Cmd"].dump(), R"(["chrt","-r","99","python","-u","./init.py"])");
    hard_realtime.erase("Cmd");
    EXPECT_EQ(hard_realtime, program_container_body(sample_manifest(), false, "reg/", bind));
}

TEST(ProgramContainerBody, WritesAbsentAccessibilityAsNoneAndKeepsWhatIsPresent) {
    auto manifest = sample_manifest();
    // A missing app URL becomes the label text none, while an empty icon stays an empty string.
    manifest.accessibility = {false, std::nullopt, ""};
    auto body = program_container_body(manifest, false, "", program_bind_path("/p", "p1"));
    EXPECT_EQ(body["Labels"].dump(),
              R"({"zqv.app.isVisible":"false","zqv.app.appUrl":"none","zqv.app.appIcon":"","zqv.app.appName":"My App"})");
    // No prefix: the image name alone, as it was pulled.
    EXPECT_EQ(body["Image"], "app:1");
}

}  // namespace
