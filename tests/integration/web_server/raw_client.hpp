#pragma once
// A plain TCP client for the device-screen service, for what curl will not send: heads cut
// short, bodies held back, connections that say nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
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

    // Exactly `count` bytes, or fewer when the server closes or `timeout` passes first.
    std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
        const auto end = clock::now() + timeout;
        while (received_.size() < count && !closed_ && read_some(end)) {
        }
        std::string out = received_.substr(0, std::min(count, received_.size()));
        received_.erase(0, out.size());
        return out;
    }

    // Closes the connection with a reset, as a client that vanishes does.
    void reset() {
        if (fd_ < 0) return;
        const linger now{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd_);
        fd_ = -1;
        closed_ = true;
    }

    // Closes the connection in order (a FIN).
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        closed_ = true;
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

// HTTP/2 frames by hand, for what a client library will not send: streams beyond the
// server's limit, resets at a chosen moment.
namespace h2 {

inline const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t { DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4 };
inline constexpr std::uint8_t END_STREAM = 1;
inline constexpr std::uint32_t REFUSED_STREAM = 7;
inline constexpr std::uint32_t CANCEL = 8;

inline std::uint32_t read_u32(std::string_view bytes) {
    return std::uint32_t(std::uint8_t(bytes[0])) << 24 | std::uint32_t(std::uint8_t(bytes[1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[2])) << 8 | std::uint32_t(std::uint8_t(bytes[3]));
}

inline std::string u32(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    return std::string{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type),
                       char(flags)} +
           u32(stream) + payload;
}

// GET, http, a literal :path, a literal :authority; END_STREAM | END_HEADERS.
inline std::string request(std::uint32_t stream, const std::string& path) {
    return frame(HEADERS, 5, stream, std::string("\x82\x86\x44") + char(path.size()) + path + "\x41\x01x");
}

inline std::string reset(std::uint32_t stream, std::uint32_t error_code) {
    return frame(RST_STREAM, 0, stream, u32(error_code));
}

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;

    bool ends_stream() const { return (type == DATA || type == HEADERS) && (flags & END_STREAM); }
};

// The next frame, or nothing when the server closed or `timeout` passed first.
inline std::optional<Frame> read_frame(RawClient& client, std::chrono::milliseconds timeout) {
    const auto head = client.read_bytes(9, timeout);
    if (head.size() < 9) return std::nullopt;
    const std::size_t length = std::size_t(std::uint8_t(head[0])) << 16 | std::size_t(std::uint8_t(head[1])) << 8 |
                               std::uint8_t(head[2]);
    Frame frame{std::uint8_t(head[3]), std::uint8_t(head[4]), read_u32(head.substr(5)) & 0x7fffffff, {}};
    frame.payload = client.read_bytes(length, timeout);
    if (frame.payload.size() < length) return std::nullopt;
    return frame;
}

}  // namespace h2

}  // namespace tolvik::test
