#pragma once
// What the end-to-end tests of the device screen's port 80 share: waiting for the agent to
// serve, and the plumbing of an h2c client connection driven by nghttp2's client session
// over a plain socket.
#include "integration/web_server/web_server_fixture.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tolvik::test {

inline constexpr unsigned short SCREEN_PORT = 80;

inline bool wait_until_served(std::chrono::seconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (fetch(SCREEN_PORT, Protocol::Http1, "/state").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A connected socket to the screen's port, or -1.
inline int connect_to_screen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(SCREEN_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The four pseudo-headers of a GET for `path`, kept alive as long as the headers that point
// into them.
class GetRequest {
public:
    GetRequest(std::string path, std::uint8_t flags) : values_{"GET", "http", "127.0.0.1", std::move(path)} {
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            headers_[i] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(NAMES[i])),
                           reinterpret_cast<std::uint8_t*>(values_[i].data()), std::char_traits<char>::length(NAMES[i]),
                           values_[i].size(), flags};
        }
    }
    GetRequest(const GetRequest&) = delete;
    GetRequest& operator=(const GetRequest&) = delete;

    const nghttp2_nv* headers() const { return headers_.data(); }
    std::size_t size() const { return headers_.size(); }

private:
    static constexpr const char* NAMES[] = {":method", ":scheme", ":authority", ":path"};
    std::array<std::string, 4> values_;
    std::array<nghttp2_nv, 4> headers_{};
};

// Writes out everything the session has to send; false when the socket failed.
inline bool send_pending(nghttp2_session* session, int fd) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(session, &data);
        if (size <= 0) return true;
        for (ssize_t done = 0; done < size;) {
            const auto sent = ::send(fd, data + done, static_cast<std::size_t>(size - done), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += sent;
        }
    }
}

}  // namespace tolvik::test
