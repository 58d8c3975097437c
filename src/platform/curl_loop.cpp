#include "platform/curl_loop.hpp"

#include "runtime/workers.hpp"

#include "platform/curl_setup.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace tolvik::platform {

namespace net = boost::asio;

namespace {

using Strand = net::strand<net::io_context::executor_type>;

// One socket that curl uses, as Asio watches it.
struct Watched {
    explicit Watched(const Strand& strand) : descriptor(strand) {}
    net::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT, as curl last asked
    bool reading = false;
    bool writing = false;
    bool owned = false;  // opened here, so closed here when curl is done with it
    bool gone = false;   // no longer curl's: waits still under way are stale
};

struct Pending {
    CURL* easy;
    net::any_io_executor executor;  // the caller's, where the result goes
    net::cancellation_slot slot;
    net::any_completion_handler<void(CURLcode)> handler;
};

// Everything below runs on the strand, or single-threaded at shutdown.
class CurlLoop final : public net::execution_context::service {
public:
    using key_type = CurlLoop;
    static inline net::execution_context::id id;

    // Every context of the agent and of its tests is an io_context.
    explicit CurlLoop(net::execution_context& context)
        : service(context), strand_(net::make_strand(static_cast<net::io_context&>(context))), timer_(strand_) {
        ensure_curl_initialised();
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    // From any thread.
    template <class Handler>
    void start(CURL* easy, Handler handler) {
        std::uint64_t transfer = next_transfer_.fetch_add(1);
        auto slot = net::get_associated_cancellation_slot(handler);
        // The caller's executor must not run out of work while the transfer is under way.
        net::any_io_executor executor =
            net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
        Pending pending{easy, std::move(executor), slot, std::move(handler)};
        // Only once the handler is wrapped: Boost 1.81's any_completion_handler takes over the
        // slot when it wraps one, dropping a cancellation handler assigned before.
        if (slot.is_connected()) {
            slot.assign([this, transfer](net::cancellation_type) {
                net::post(strand_, [this, transfer] { finish(transfer, CURLE_ABORTED_BY_CALLBACK); });
            });
        }
        net::post(strand_, [this, transfer, pending = std::move(pending)]() mutable {
            add(transfer, std::move(pending));
        });
    }

    // From any thread. Curl is asked on the strand, and only while the transfer is still on:
    // the handle of one that has ended may already be gone.
    void resume(CURL* easy) {
        net::post(strand_, [this, easy] {
            for (const auto& [transfer, pending] : pending_) {
                if (pending.easy == easy) {
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                    return;
                }
            }
        });
    }

private:
    void shutdown() override {
        timer_.cancel();
        for (auto& [transfer, pending] : pending_) curl_multi_remove_handle(multi_, pending.easy);
        pending_.clear();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        for (auto& [fd, watched] : sockets_) {
            watched->gone = true;
            watched->descriptor.release();
        }
        sockets_.clear();
    }

    void add(std::uint64_t transfer, Pending pending) {
        CURL* easy = pending.easy;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(transfer)));
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::on_open);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::on_close);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        pending_.emplace(transfer, std::move(pending));
        // curl asks for its first step through the timer callback.
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) finish(transfer, CURLE_FAILED_INIT);
    }

    // Takes the transfer off (if it is still on) and hands its result to the caller.
    void finish(std::uint64_t transfer, CURLcode code) {
        auto found = pending_.find(transfer);
        if (found == pending_.end()) return;
        Pending pending = std::move(found->second);
        pending_.erase(found);
        curl_multi_remove_handle(multi_, pending.easy);
        auto executor = pending.executor;
        net::post(executor, [pending = std::move(pending), code]() mutable {
            pending.slot.clear();
            std::move(pending.handler)(code);
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, fd, events, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // The message does not outlive the handle's removal: read it first.
            CURLcode code = message->data.result;
            void* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            finish(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(transfer)), code);
        }
    }

    void watch(const std::shared_ptr<Watched>& watched, curl_socket_t fd) {
        if ((watched->wanted & CURL_POLL_IN) && !watched->reading) {
            watched->reading = true;
            watched->descriptor.async_wait(net::posix::stream_descriptor::wait_read,
                                           [this, watched, fd](boost::system::error_code ec) {
                                               watched->reading = false;
                                               on_ready(watched, fd, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                           });
        }
        if ((watched->wanted & CURL_POLL_OUT) && !watched->writing) {
            watched->writing = true;
            watched->descriptor.async_wait(net::posix::stream_descriptor::wait_write,
                                           [this, watched, fd](boost::system::error_code ec) {
                                               watched->writing = false;
                                               on_ready(watched, fd, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                           });
        }
    }

    void on_ready(const std::shared_ptr<Watched>& watched, curl_socket_t fd, boost::system::error_code ec,
                  int direction, int event) {
        if (watched->gone) return;
        if (ec && ec != net::error::operation_aborted) {
            act(fd, CURL_CSELECT_ERR);
        } else if (!ec && (watched->wanted & direction)) {
            act(fd, event);
        }
        // curl says only what changes: while it still wants this direction, keep watching.
        if (!watched->gone && !(ec && ec != net::error::operation_aborted)) watch(watched, fd);
    }

    void forget(std::map<curl_socket_t, std::shared_ptr<Watched>>::iterator found) {
        found->second->gone = true;
        found->second->descriptor.release();
        sockets_.erase(found);
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_pointer, void*) {
        auto* self = static_cast<CurlLoop*>(self_pointer);
        auto found = self->sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found == self->sockets_.end()) return 0;
            // curl's own sockets (the resolver's wake-up pair) are let go now; ours when
            // curl closes them.
            if (found->second->owned) {
                found->second->wanted = 0;
            } else {
                self->forget(found);
            }
            return 0;
        }
        if (found == self->sockets_.end()) {
            auto watched = std::make_shared<Watched>(self->strand_);
            boost::system::error_code ec;
            watched->descriptor.assign(fd, ec);
            if (ec) return -1;
            found = self->sockets_.emplace(fd, std::move(watched)).first;
        }
        found->second->wanted = what;
        self->watch(found->second, fd);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self_pointer) {
        auto* self = static_cast<CurlLoop*>(self_pointer);
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([self](boost::system::error_code ec) {
            if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static curl_socket_t on_open(void* self_pointer, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<CurlLoop*>(self_pointer);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // A number that curl let go without a word is free again: its old record is stale.
        if (auto stale = self->sockets_.find(fd); stale != self->sockets_.end()) self->forget(stale);
        auto watched = std::make_shared<Watched>(self->strand_);
        watched->owned = true;
        boost::system::error_code ec;
        watched->descriptor.assign(fd, ec);
        if (ec) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        self->sockets_.emplace(fd, std::move(watched));
        return fd;
    }

    static int on_close(void* self_pointer, curl_socket_t fd) {
        auto* self = static_cast<CurlLoop*>(self_pointer);
        if (auto found = self->sockets_.find(fd); found != self->sockets_.end()) self->forget(found);
        return ::close(fd);
    }

    Strand strand_;
    net::steady_timer timer_;
    CURLM* multi_ = nullptr;
    std::atomic<std::uint64_t> next_transfer_{0};
    std::map<std::uint64_t, Pending> pending_;
    std::map<curl_socket_t, std::shared_ptr<Watched>> sockets_;
};

// One loop for the whole runtime: its connections, and the trust store curl keeps for them,
// serve every task whichever worker it runs on.
CurlLoop& loop_of(const net::any_io_executor& executor) {
    return net::use_service<CurlLoop>(runtime::shared_context(executor));
}

}  // namespace

void resume_transfer(const net::any_io_executor& executor, CURL* easy) { loop_of(executor).resume(easy); }

net::awaitable<CURLcode> run_transfer(CURL* easy) {
    auto& loop = loop_of(co_await net::this_coro::executor);
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto start = [&loop, easy](auto handler) { loop.start(easy, std::move(handler)); };
    co_return co_await net::async_initiate<const net::use_awaitable_t<>, void(CURLcode)>(std::move(start),
                                                                                          net::use_awaitable);
}

}  // namespace tolvik::platform
