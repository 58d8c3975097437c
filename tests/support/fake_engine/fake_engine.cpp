/*
 * Runs a fake Docker engine on a unix socket inside a temporary directory, with every I/O step on
 * one io_context thread. An accept loop spawns one coroutine per connection, and each coroutine
 * reads a single HTTP request. That request is recorded and then looked up by method and path in
 * the scripts map. A scripted FakeReply is written whole, chunked, after a delay, after
 * release_held, or never. A FakeStream is written piece by piece as the test feeds it. Test-side
 * calls touch only the mutex-guarded maps, or post work onto the engine's thread.
 */
#include "support/fake_engine/fake_engine.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <thread>
#include <variant>

namespace tolvik::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;

namespace {

// With as_tuple, each awaited operation returns its error as the first tuple element instead of
// throwing.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using Script = std::variant<FakeReply, std::shared_ptr<FakeStream>>;

}  // namespace

std::string EngineRequest::query() const {
    auto mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::string EngineRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

struct FakeEngine::Impl {
    TempDir dir;
    // This is declared after dir and before acceptor, because members initialise in declaration
    // order and the acceptor binds this path.
    std::string socket_path = (dir / "engine.sock").string();
    net::io_context context;
    // The acceptor binds and listens on the socket when Impl is built.
    local::acceptor acceptor{context, local::endpoint(socket_path)};
    std::thread thread;

    // Held replies wait on the timer until release_held(); both live on the engine's thread.
    net::steady_timer release{context, net::steady_timer::time_point::max()};
    // Stays true once set, so held replies that arrive later do not wait at all.
    bool released = false;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::vector<EngineRequest> recorded;

    // Every request is recorded, scripted or not. A copy of the script is returned so the lock is
    // not held while writing; a FakeStream is shared through its pointer.
    std::optional<Script> script_for(const EngineRequest& request) {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        auto it = scripts.find({request.method, request.path()});
        if (it == scripts.end()) return std::nullopt;
        return it->second;
    }

    // The loop ends at the first accept error, for instance once the context stops.
    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            net::co_spawn(context, serve(std::move(socket)), net::detached);
        }
    }

    // One request per connection, as the client sends them.
    net::awaitable<void> serve(local::socket socket) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // A request that fails to parse gets no reply and is not recorded.
        auto [read_ec, read] = co_await http::async_read(socket, buffer, request, use_tuple);
        if (read_ec) co_return;

        EngineRequest recorded_request{std::string(request.method_string()), std::string(request.target()), {},
                                         request.body()};
        for (const auto& field : request) {
            // A repeated header keeps its last value. Names are stored as sent, so header()
            // lookups are case-sensitive.
            recorded_request.headers[std::string(field.name_string())] = std::string(field.value());
        }
        auto script = script_for(recorded_request);
        if (!script) {
            co_await write_whole(socket, not_found());
        } else if (auto* reply = std::get_if<FakeReply>(&*script)) {
            // Both this check and release_held's handler run on the engine's thread. If release
            // came first, released is true and there is no wait; otherwise the cancel ends this
            // wait.
            if (reply->held && !released) co_await release.async_wait(use_tuple);
            if (reply->head_delay > std::chrono::milliseconds::zero()) {
                net::steady_timer delay(context, reply->head_delay);
                co_await delay.async_wait(use_tuple);
            }
            // The connection stays open with no reply until the context stops.
            if (reply->head_never_comes) co_await hold_forever(socket);
            else if (reply->chunked) co_await write_chunks(socket, *reply);
            else co_await write_whole(socket, *reply);
        } else {
            co_await write_stream(socket, *std::get<std::shared_ptr<FakeStream>>(*script));
        }
        // Each connection carries one request, so shutting the send side marks the end of the
        // reply.
        boost::system::error_code ignored;
        socket.shutdown(local::socket::shutdown_send, ignored);
    }

    static FakeReply not_found() { return FakeReply::json(404, {{"message", "page not found"}}); }

    static http::response<http::string_body> head_of(int status, const Headers& headers) {
        // The 11 means HTTP/1.1.
        http::response<http::string_body> response(static_cast<http::status>(status), 11);
        response.set(http::field::server, "fake-engine");
        // set() replaces an existing field, so a scripted Server header overrides the default.
        for (const auto& [name, value] : headers) response.set(name, value);
        return response;
    }

    static net::awaitable<void> write_whole(local::socket& socket, const FakeReply& reply) {
        auto response = head_of(reply.status, reply.headers);
        response.body() = reply.body;
        // Sets Content-Length from the body.
        response.prepare_payload();
        co_await http::async_write(socket, response, use_tuple);
    }

    static net::awaitable<bool> write_chunk(local::socket& socket, const std::string& piece) {
        if (piece.empty()) co_return true;  // an empty chunk would end the body
        auto [ec, written] = co_await net::async_write(socket, http::make_chunk(net::buffer(piece)), use_tuple);
        co_return !ec;
    }

    static net::awaitable<bool> write_chunked_head(local::socket& socket, int status, const Headers& headers) {
        auto response = head_of(status, headers);
        response.chunked(true);
        // The serializer writes only the head here; the chunks are written by hand afterwards.
        http::response_serializer<http::string_body> serializer(response);
        auto [ec, written] = co_await http::async_write_header(socket, serializer, use_tuple);
        co_return !ec;
    }

    static net::awaitable<void> write_chunks(local::socket& socket, const FakeReply& reply) {
        if (!co_await write_chunked_head(socket, reply.status, reply.headers)) co_return;
        for (const auto& piece : reply.chunks) {
            if (!co_await write_chunk(socket, piece)) co_return;
        }
        // The last chunk ends the chunked body.
        co_await net::async_write(socket, http::make_chunk_last(), use_tuple);
    }

    net::awaitable<void> write_stream(local::socket& socket, FakeStream& stream) {
        if (!co_await write_chunked_head(socket, stream.status, stream.headers)) co_return;
        // A wake that comes while the pieces taken are still being written finds no wait to
        // cancel; the flag keeps it for the next turn (both run on the engine's one thread).
        struct Wake {
            net::steady_timer timer;
            bool pending = false;
        };
        // The wake is held by shared pointer so a posted handler still has a valid timer if this
        // coroutine has already finished.
        auto wake = std::make_shared<Wake>(Wake{net::steady_timer(context, net::steady_timer::time_point::max())});
        // The test may still send after this reply, or the whole engine, is gone.
        struct Unhook {
            FakeStream& stream;
            // Runs on every co_return path, so a send after this reply ends finds no wake to call.
            ~Unhook() { stream.set_wake({}); }
        } unhook{stream};
        // The wake only posts, so send() on the test's thread never touches the timer directly.
        stream.set_wake([this, wake] {
            net::post(context, [wake] {
                wake->pending = true;
                wake->timer.cancel();
            });
        });
        // The wake is installed before the stream is marked open, so a test that waits for open
        // and then sends always wakes this loop.
        stream.mark_open();
        for (;;) {
            // The pieces and the ended flag are taken together under the stream's lock, so pieces
            // sent before end() go out before the last chunk.
            auto taken = stream.take();
            for (const auto& piece : taken.pieces) {
                if (!co_await write_chunk(socket, piece)) co_return;
            }
            if (taken.ended) {
                co_await net::async_write(socket, http::make_chunk_last(), use_tuple);
                co_return;
            }
            // Suppose a piece is sent while earlier ones are being written. The posted wake sets
            // pending and cancels no wait, so the next turn skips the wait and takes the new
            // piece.
            if (!wake->pending) co_await wake->timer.async_wait(use_tuple);
            wake->pending = false;
        }
    }

    net::awaitable<void> hold_forever(local::socket&) {
        // Completes only when the context stops.
        net::steady_timer never(context, net::steady_timer::time_point::max());
        co_await never.async_wait(use_tuple);
    }
};

// The accept loop is spawned before run() starts, so run() has work from the outset.
FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {
    net::co_spawn(impl_->context, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([this] { impl_->context.run(); });
}

FakeEngine::~FakeEngine() {
    // Stopping abandons pending coroutines, so held or silent replies do not block the join.
    impl_->context.stop();
    impl_->thread.join();
}

std::string FakeEngine::socket_path() const { return impl_->socket_path; }

void FakeEngine::reply(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    // Replaces any earlier script for the same key. Requests already served keep the copy they
    // took.
    impl_->scripts.insert_or_assign({method, path}, std::move(reply));
}

std::shared_ptr<FakeStream> FakeEngine::stream(const std::string& method, const std::string& path, int status,
                                               Headers headers) {
    auto stream = std::make_shared<FakeStream>();
    stream->status = status;
    stream->headers = std::move(headers);
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.insert_or_assign({method, path}, stream);
    return stream;
}

void FakeEngine::release_held() {
    // Posted so that released and the timer are touched only on the engine's thread.
    net::post(impl_->context, [impl = impl_.get()] {
        impl->released = true;
        impl->release.cancel();
    });
}

std::vector<EngineRequest> FakeEngine::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<EngineRequest> FakeEngine::requests_to(const std::string& method, const std::string& path) const {
    std::vector<EngineRequest> matching;
    // requests() copies under the lock, so the filtering runs without holding it.
    for (auto& request : requests()) {
        if (request.method == method && request.path() == path) matching.push_back(std::move(request));
    }
    return matching;
}

}  // namespace tolvik::test
