#pragma once
// A stand-in Docker engine on a unix socket, for the replies a real engine cannot be made
// to give: odd names, missing labels, 304s, error bodies, a head that never comes, and
// streams sent piece by piece. It runs on a thread of its own and records every request.

#include "support/fake_engine/fake_reply.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvik::test {

struct EngineRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::map<std::string, std::string> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const;
    std::string header(const std::string& name) const;
};

class FakeEngine {
public:
    FakeEngine();
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    std::string socket_path() const;

    // Every later request with this method and path (without the query) gets this reply;
    // anything unscripted gets the engine's 404.
    void reply(const std::string& method, const std::string& path, FakeReply reply);

    // Every later request with this method and path gets a chunked reply whose pieces the
    // test sends through the returned handle.
    std::shared_ptr<FakeStream> stream(const std::string& method, const std::string& path, int status = 200,
                                       Headers headers = {});

    // Sends the replies held back, those waiting and those still to come.
    void release_held();

    std::vector<EngineRequest> requests() const;
    // The requests with this method and path, oldest first.
    std::vector<EngineRequest> requests_to(const std::string& method, const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvik::test
