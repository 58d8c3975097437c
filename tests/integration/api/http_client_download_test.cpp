// Downloads into a file whose writes stop going through: the transfer waits for them with a
// bounded buffer, and the download ends only once the file is written (or given up) and
// closed. The file here is a FIFO that the test reads from, or stops reading from: a disk
// that takes every byte only when the test says so, and shows the order the bytes came in.

#include "platform/http_client.hpp"

#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using tolvik::Result;
using tolvik::platform::HttpClient;
using tolvik::platform::HttpRequest;
using tolvik::platform::HttpResponse;

// The same bytes every time, without a period that a chunk written twice or out of place
// could hide in.
class ByteStream {
public:
    void fill(char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(generator_() >> 7);
    }

private:
    std::minstd_rand generator_{20240501};
};

// One plain HTTP/1.1 answer of `size` streamed bytes, made as they are sent: counts what the
// client has taken off it (what went past a small send buffer).
class StreamingServer {
public:
    explicit StreamingServer(std::size_t size) : size_(size) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.zip"; }
    std::size_t sent() const { return sent_; }

private:
    void serve() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::string head;
        char byte;
        while (!head.ends_with("\r\n\r\n") && ::read(fd, &byte, 1) == 1) head += byte;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n";
        bool open = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        ByteStream bytes;
        char piece[16 * 1024];
        for (std::size_t left = size_; open && left > 0;) {
            std::size_t n = std::min(left, sizeof piece);
            bytes.fill(piece, n);
            for (std::size_t done = 0; open && done < n;) {
                ssize_t written = ::send(fd, piece + done, n - done, MSG_NOSIGNAL);
                open = written > 0;
                if (open) done += static_cast<std::size_t>(written);
            }
            if (open) sent_ += n;
            left -= n;
        }
        ::close(fd);
    }

    std::size_t size_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

// A FIFO with its reader open, so that the download's writes go through only while the test
// reads.
class HeldFile {
public:
    HeldFile() : path_(dir_ / "bundle.zip") {
        if (::mkfifo(path_.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed");
        // Non-blocking only to open it before any writer has come.
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(reader_, F_SETFL, 0);
    }
    ~HeldFile() { ::close(reader_); }

    const fs::path& path() const { return path_; }

    // Reads until every writer has closed the file; false at the first byte that is not the
    // stream's next one. Gives the number of bytes read.
    std::size_t read_to_end(bool& in_order) {
        ByteStream expected;
        std::size_t total = 0;
        in_order = true;
        char buffer[64 * 1024];
        char wanted[sizeof buffer];
        for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) {
            expected.fill(wanted, static_cast<std::size_t>(n));
            in_order = in_order && std::memcmp(buffer, wanted, static_cast<std::size_t>(n)) == 0;
            total += static_cast<std::size_t>(n);
        }
        return total;
    }

    // Whether this process still has the file open for writing (the test's reader aside).
    bool open_elsewhere() const {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == path_ && std::stoi(entry.path().filename()) != reader_) return true;
        }
        return false;
    }

private:
    tolvik::test::TempDir dir_;
    fs::path path_;
    int reader_ = -1;
};

// The download on a loop of its own thread, cancellable from the test.
class Download {
public:
    Download(std::string url, fs::path file) {
        // In an optional: a future's value must be default-constructible.
        auto download = [](std::string url, fs::path file) -> net::awaitable<std::optional<Result<HttpResponse>>> {
            HttpClient client;
            HttpRequest request{.url = std::move(url)};
            co_return co_await client.download_to_file(std::move(request), std::move(file));
        };
        result_ = net::co_spawn(io_, download(std::move(url), std::move(file)),
                                net::bind_cancellation_slot(cancel_.slot(), net::use_future));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Download() {
        work_.reset();
        if (result_.valid() && result_.wait_for(30s) != std::future_status::ready) io_.stop();
        thread_.join();
    }

    void cancel() {
        net::post(io_, [this] { cancel_.emit(net::cancellation_type::terminal); });
    }
    bool ended_within(std::chrono::milliseconds time) { return result_.wait_for(time) == std::future_status::ready; }
    Result<HttpResponse> result() { return *result_.get(); }

private:
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    net::cancellation_signal cancel_;
    std::future<std::optional<Result<HttpResponse>>> result_;
    std::thread thread_;
};

// Long enough for a transfer that did not pause to have taken everything.
constexpr auto HOLD = 2s;

}  // namespace

TEST(HttpClientDownload, HeldWritesPauseTheTransferAndTheBodyArrivesWholeOnceTheyGoOn) {
    constexpr std::size_t size = 256 * 1024 * 1024;
    StreamingServer server(size);
    HeldFile file;
    Download download(server.url(), file.path());

    std::this_thread::sleep_for(HOLD);
    const std::size_t sent_while_held = server.sent();
    EXPECT_FALSE(download.ended_within(0ms));
    bool in_order = false;
    EXPECT_EQ(file.read_to_end(in_order), size);
    EXPECT_TRUE(in_order);

    ASSERT_TRUE(download.ended_within(30s));
    auto response = download.result();
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_FALSE(file.open_elsewhere());
    // What stands still is the buffer of the download and of the two sockets: a few MiB,
    // however large the body.
    EXPECT_LT(sent_while_held, size / 8) << sent_while_held << " bytes went out while the writes were held";
}

TEST(HttpClientDownload, ACancelledDownloadEndsOnlyOnceItsHeldWriteHasEndedAndTheFileIsClosed) {
    constexpr std::size_t size = 64 * 1024 * 1024;
    StreamingServer server(size);
    HeldFile file;
    Download download(server.url(), file.path());

    std::this_thread::sleep_for(HOLD);
    download.cancel();
    EXPECT_FALSE(download.ended_within(HOLD)) << "the download ended while its write was still held";
    // The end of the file comes only when the download closes it.
    bool in_order = false;
    const std::size_t written = file.read_to_end(in_order);
    EXPECT_TRUE(in_order);
    EXPECT_LT(written, size);

    ASSERT_TRUE(download.ended_within(30s));
    auto response = download.result();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "request cancelled");
    EXPECT_FALSE(file.open_elsewhere());
}

TEST(HttpClientDownload, AFileThatCannotBeWrittenFailsTheDownloadWithItsError) {
    const struct {
        const char* label;
        fs::path file;
        std::string error;
    } cases[] = {
        {"a full disk", "/dev/full", std::strerror(ENOSPC)},
        {"a missing directory", "/nonexistent-dir/bundle.zip", std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StreamingServer server(8 * 1024 * 1024);
        HttpClient client;
        auto response = tolvik::test::run_awaitable(client.download_to_file({.url = server.url()}, c.file));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), c.error);
    }
}
