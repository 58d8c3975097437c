#pragma once
// A plain TCP client for the device-screen service, for what curl will not send: heads cut
// short, bodies held back, connections that say nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvik::test {

class RawClient {
public:
    using clock = std::chrono::steady_clock;

    explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to the web server");
        }
        connected_ = clock::now();
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False once the server has closed or reset the connection.
    bool send(std::string_view data) {
        while (!data.empty()) {
            const auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads until what came holds `text`, the server closes, or `timeout` passes; what
    // came so far is kept and returned (and then consumed).
    std::string read_until(std::string_view text, std::chrono::milliseconds timeout) {
        const auto end = clock::now() + timeout;
        while (received_.find(text) == std::string::npos && !closed_ && read_some(end)) {
        }
        std::string out;
        const auto found = received_.find(text);
        const auto size = found == std::string::npos ? received_.size() : found + text.size();
        out = received_.substr(0, size);
        received_.erase(0, size);
        return out;
    }

    // Waits for the server to close the connection; how long after connect() it did, or
    // nothing when `timeout` passed first.
    std::optional<clock::duration> wait_for_close(std::chrono::milliseconds timeout) {
        const auto end = clock::now() + timeout;
        while (!closed_ && read_some(end)) {
        }
        if (!closed_) return std::nullopt;
        return closed_at_ - connected_;
    }

    clock::time_point connected() const { return connected_; }

private:
    bool read_some(clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[16384];
        const auto size = ::recv(fd_, chunk, sizeof chunk, 0);
        if (size <= 0) {
            closed_ = true;
            closed_at_ = clock::now();
            return false;
        }
        received_.append(chunk, static_cast<std::size_t>(size));
        return true;
    }

    int fd_;
    clock::time_point connected_;
    clock::time_point closed_at_;
    bool closed_ = false;
    std::string received_;
};

}  // namespace tolvik::test
