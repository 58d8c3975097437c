#pragma once
// A forward proxy for tests, on 127.0.0.1: an absolute-URI request is passed on in origin
// form, a CONNECT becomes a tunnel. Whatever host a request names, it is reached on
// 127.0.0.1, so a test can name hosts the test certificate does not cover.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvik::test {

class TinyProxy {
public:
    TinyProxy();
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::string url() const;  // "http://127.0.0.1:PORT"

    // The request line of every request it was sent, in arrival order.
    std::vector<std::string> request_lines() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvik::test
