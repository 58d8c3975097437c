#pragma once
// A real Docker engine for tests: the private engine, its version-mapping API proxy and
// an authenticating local registry with a test image, started by tools/engine/start in
// one fixed directory ($BRENVIK_TEST_ENGINE_DIR, or /tmp/brenvik-test-engine) and shared
// by every test process. The first caller in a process starts it (or finds it running);
// concurrent processes take turns through a lock file in that directory.

#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvik::test {

struct RealEngineInfo {
    std::string engine_socket;  // the engine itself (API 1.41)
    std::string api_socket;     // the proxy that takes the agent's /v1.43/ paths
    std::string registry;       // 127.0.0.1:PORT
    std::string registry_user;
    std::string registry_password;
    std::string image;  // prints "line 1", "line 2", ... every 0.2 s
};

class RealEngine {
public:
    // The running engine, or why it could not be started.
    static const Result<RealEngineInfo>& get();
};

// A fixture for tests that need the engine. When it cannot start, the test fails with the
// reason under CI=true, and is skipped with the reason (loudly) elsewhere.
class RealEngineTest : public testing::Test {
protected:
    void SetUp() override;
    const RealEngineInfo& engine() const { return RealEngine::get().value(); }
};

}  // namespace tolvik::test
