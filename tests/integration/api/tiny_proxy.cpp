/*
 * Implements the test proxy with blocking POSIX sockets and one thread per connection. The
 * constructor binds a free loopback port and starts an acceptor thread. Each accepted socket gets
 * a thread running serve, which reads the request head and records its first line. serve then
 * either answers a CONNECT with a tunnel or rewrites an absolute-URI request to origin form; both
 * paths end in relay. The object and every thread share State through a shared_ptr, and its mutex
 * guards the recorded lines, the set of open sockets and the thread list. The destructor sets the
 * stop flag, shuts down the listener and every tracked socket to wake blocked calls, joins all
 * threads, and only then closes the descriptors.
 */
#include "integration/api/tiny_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tolvik::test {

struct TinyProxy::State {
    int listener = -1;
    std::uint16_t port = 0;
    // Checked by the acceptor after each accept, so a connection arriving during teardown is
    // closed instead of served.
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
    // Every client and upstream socket, so the destructor can shut them all down and unblock recv
    // and poll in the connection threads.
    std::set<int> open_sockets;
    std::vector<std::thread> connections;
};

namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. Returns false on an error or a zero-byte write.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port of "host:port" or of "http://host:port/path"; the path in origin form.
std::uint16_t port_of(std::string_view authority) {
    // Takes the text after the last colon; for example, "localhost:8443" gives 8443.
    auto colon = authority.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1))));
}

// Copies both ways until both sides have finished sending.
void relay(int a, int b) {
    // A side counts as finished when its recv returns 0 or fails, or when forwarding its data
    // fails. Its peer's write side is then shut down so the far end sees end of stream, while the
    // other direction keeps flowing until it finishes too.
    int sockets[2] = {a, b};
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open[2] = {true, true};
    char buffer[16384];
    while (open[0] || open[1]) {
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(sockets[1 - i], std::string_view(buffer, static_cast<std::size_t>(n)))) {
                open[i] = false;
                // poll ignores entries with a negative descriptor, so a finished side no longer
                // wakes the loop.
                fds[i].fd = -1;
                ::shutdown(sockets[1 - i], SHUT_WR);
            }
        }
    }
}

void serve(const std::shared_ptr<TinyProxy::State>& state, int client) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head. Any body bytes that arrived with it stay in
    // head and are forwarded below.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Recorded before the method is examined, so requests that fail upstream still appear in
    // request_lines.
    std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(state->mutex);
        state->lines.push_back(line);
    }
    auto first_space = line.find(' ');
    auto second_space = line.find(' ', first_space + 1);
    std::string method = line.substr(0, first_space);
    // For "CONNECT localhost:8443 HTTP/1.1", method is "CONNECT", target is "localhost:8443" and
    // version is "HTTP/1.1".
    std::string target = line.substr(first_space + 1, second_space - first_space - 1);
    std::string version = line.substr(second_space + 1);

    if (method == "CONNECT") {
        int upstream = connect_loopback(port_of(target));
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            // Tracked so the destructor can shut it down; the acceptor already tracked the client
            // socket.
            state->open_sockets.insert(upstream);
        }
        // After this reply, bytes are copied unchanged in both directions, so TLS runs end to end
        // between the client and the server.
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        relay(client, upstream);
        return;
    }

    // "http://host:port/path" is passed on as "/path".
    auto authority_start = target.find("://") + 3;
    auto path_start = target.find('/', authority_start);
    std::string authority = target.substr(authority_start, path_start - authority_start);
    int upstream = connect_loopback(port_of(authority));
    if (upstream < 0) return;
    {
        std::lock_guard lock(state->mutex);
        state->open_sockets.insert(upstream);
    }
    // Keeps the rest of the head, starting with the CRLF after the request line, so the headers
    // pass on unchanged.
    std::string forwarded = method + " " + target.substr(path_start) + " " + version + head.substr(line.size());
    if (send_all(upstream, forwarded)) relay(client, upstream);
}

}  // namespace

TinyProxy::TinyProxy() : state_(std::make_shared<State>()) {
    // The port in address is left at 0, so bind picks a free port and getsockname reads it back
    // below.
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listener, 16) != 0 ||
        ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the test proxy could not listen");
    }
    state_->port = ntohs(address.sin_port);
    // The thread captures the shared State, not this.
    state_->acceptor = std::thread([state = state_] {
        for (;;) {
            int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is how the destructor's shutdown of the listener wakes this thread.
            if (client < 0 || state->stopping) {
                if (client >= 0) ::close(client);
                return;
            }
            // The lock is held while the thread starts, so the destructor's swap cannot miss a
            // thread that is being added.
            std::lock_guard lock(state->mutex);
            state->open_sockets.insert(client);
            state->connections.emplace_back([state, client] { serve(state, client); });
        }
    });
}

TinyProxy::~TinyProxy() {
    state_->stopping = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    // Joined first, so no connection can be added once the socket set is walked.
    state_->acceptor.join();
    // Threads are moved out under the lock and joined after it is released, because serve takes
    // the same mutex to record lines and sockets.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state_->mutex);
        // shutdown, unlike close, wakes threads blocked on these sockets while their descriptors
        // stay valid.
        for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
        connections.swap(state_->connections);
    }
    for (auto& connection : connections) connection.join();
    // Closed only after every thread has been joined, so no thread is still using a descriptor.
    for (int fd : state_->open_sockets) ::close(fd);
    ::close(state_->listener);
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> TinyProxy::request_lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

}  // namespace tolvik::test
