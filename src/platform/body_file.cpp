#include "platform/body_file.hpp"

#include "runtime/run_blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvik::platform {

namespace net = boost::asio;

namespace {

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

net::awaitable<Result<std::shared_ptr<BodyFile>>> BodyFile::open(const std::filesystem::path& file,
                                                                 std::size_t capacity) {
    // Creating or truncating a file is a change to its file system, and waits like a write.
    auto open_file = [&file]() -> std::pair<int, int> {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return {fd, errno};
    };
    auto opened = co_await runtime::run_blocking(open_file);
    if (opened.first < 0) co_return fail(std::string(std::strerror(opened.second)));
    co_return std::make_shared<BodyFile>(opened.first, capacity);
}

BodyFile::BodyFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
    pending_.reserve(capacity_);
    in_flight_.reserve(capacity_);
}

// Only when close() was never reached (an exception on the way): no writer holds this any more.
BodyFile::~BodyFile() {
    if (!closed_) ::close(fd_);
}

void BodyFile::on_room(std::function<void()> callback) { on_room_ = std::move(callback); }

BodyFile::Offer BodyFile::offer(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    if (error_ != 0) return Offer::Failed;
    // A chunk larger than the whole buffer still goes in when the buffer is empty.
    if (!pending_.empty() && pending_.size() + chunk.size() > capacity_) {
        refused_ = true;
        return Offer::Full;
    }
    pending_.append(chunk);
    start_writing();
    return Offer::Taken;
}

int BodyFile::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

net::awaitable<int> BodyFile::close(bool discard) {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto initiation = [self = shared_from_this(), discard](auto handler) {
        auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
        std::lock_guard lock(self->mutex_);
        if (discard) self->pending_.clear();
        self->closing_.emplace(Closing{std::move(handler), std::move(executor)});
        self->start_writing();
    };
    // The cancellation slot is left alone: the caller waits for the disk whatever happens.
    co_return co_await net::async_initiate<const net::use_awaitable_t<>, void(int)>(std::move(initiation),
                                                                                    net::use_awaitable);
}

// Under the lock.
void BodyFile::start_writing() {
    if (writing_) return;
    writing_ = true;
    net::post(runtime::blocking_pool(), [self = shared_from_this()] { self->write_out(); });
}

// On the blocking pool: writes until nothing waits, then closes the file once asked to.
void BodyFile::write_out() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (!closing_) {
                writing_ = false;
                return;
            }
            lock.unlock();
            int closed = ::close(fd_) == 0 ? 0 : errno;
            lock.lock();
            closed_ = true;
            writing_ = false;
            int result = error_ != 0 ? error_ : closed;
            Closing closing = std::move(*closing_);
            closing_.reset();
            net::post(closing.executor, [handler = std::move(closing.handler), result]() mutable {
                std::move(handler)(result);
            });
            return;
        }
        // The whole buffer goes out in one write while the transfer fills it again.
        std::swap(pending_, in_flight_);
        bool resume = std::exchange(refused_, false);
        lock.unlock();
        if (resume) on_room_();
        int failed = write_all(fd_, in_flight_);
        in_flight_.clear();
        lock.lock();
        if (failed != 0 && error_ == 0) {
            error_ = failed;
            pending_.clear();
            // A paused transfer must hear of it: offered again, its chunk fails the transfer.
            if (std::exchange(refused_, false)) {
                lock.unlock();
                on_room_();
                lock.lock();
            }
        }
    }
}

}  // namespace tolvik::platform
