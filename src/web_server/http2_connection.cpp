#include "web_server/http2_connection.hpp"

#include "runtime/spawn.hpp"
#include "web_server/routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

namespace tolvik::web_server {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

// Bytes gathered from the session before they go to the socket in one write.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// The most nghttp2 hands over from one call: a frame of the default size and its header.
constexpr std::size_t SESSION_CHUNK = 16 * 1024 + 9;
// What a header field costs in a header list's size besides its name and value (RFC 9113).
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;

Reply head_too_large_reply() {
    return Reply{.status = 431, .content_type = std::nullopt, .body = Body::fixed("Request Header Fields Too Large")};
}

// The numbers of a connection's open request streams. A client numbers its streams upwards,
// so they are kept in order by appending.
class OpenStreams {
public:
    void add(std::int32_t stream_id) {
        if (ids_.empty() || ids_.back() < stream_id) ids_.push_back(stream_id);
    }
    void remove(std::int32_t stream_id) {
        const auto found = std::lower_bound(ids_.begin(), ids_.end(), stream_id);
        if (found != ids_.end() && *found == stream_id) ids_.erase(found);
    }
    bool contains(std::int32_t stream_id) const { return std::binary_search(ids_.begin(), ids_.end(), stream_id); }
    bool empty() const { return ids_.empty(); }

private:
    std::vector<std::int32_t> ids_;
};

// Everything runs on the connection's strand (the socket's executor): the session, its
// callbacks, the reader, the writer and the tasks that answer the streams. An answer is
// cancelled when its stream closes first, and the connection ends only once all its
// answers have: nothing it started outlives it.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(net::ip::tcp::socket& socket, std::shared_ptr<const WebServer> server, ConnectionSlot& slot)
        : socket_(socket),
          server_(std::move(server)),
          slot_(slot),
          wake_(socket_.get_executor()),
          answers_ended_(socket_.get_executor()) {}

    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    net::awaitable<void> run(std::string already_read) {
        if (!open_session()) co_return;
        auto reading = read_loop(std::move(already_read));
        auto writing = write_loop();
        auto both = std::move(reading) && std::move(writing);
        co_await std::move(both);
        cancel_answers();
        while (!answers_.empty()) {
            answers_ended_.expires_at(net::steady_timer::time_point::max());
            co_await answers_ended_.async_wait(net::as_tuple(net::use_awaitable));
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // The head of the one request coming in: a header block arrives whole before any other
    // frame, so a connection reads one at a time. Only what routes it is kept, no larger than
    // the head limit, and only until its headers are in.
    struct Request {
        std::int32_t stream_id = 0;
        bool head_only = false;
        std::string path{};
        std::size_t head_size = 0;
    };

    // A reply's body until its last byte is handed to the session; most often the embedded
    // file itself, not a copy.
    struct Outgoing {
        Body body;
        std::size_t sent = 0;
    };

    bool open_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Connection::on_stream_close);
        const int created = nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            session_ = nullptr;
            return false;
        }
        // The server's preface: the default settings but a bound on open streams and on the
        // size of a request's head. nghttp2 refuses the streams beyond the bound:
        // REFUSED_STREAM while the client has not yet acknowledged the settings, a connection
        // error once it has and still goes beyond.
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->limits().max_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_REQUEST_HEAD}};
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    static bool is_request_headers(const nghttp2_frame* frame) {
        return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        auto* self = static_cast<Http2Connection*>(user_data);
        self->request_ = Request{.stream_id = frame->hd.stream_id};
        self->open_streams_.add(frame->hd.stream_id);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                         const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        auto& request = static_cast<Http2Connection*>(user_data)->request_;
        if (request.stream_id != frame->hd.stream_id) return 0;
        // Counted as the settings count a header list: each field with 32 bytes of its own.
        request.head_size += name_length + value_length + HEADER_FIELD_OVERHEAD;
        if (request.head_size > MAX_REQUEST_HEAD) {
            request.path.clear();
            return 0;
        }
        const std::string_view header(reinterpret_cast<const char*>(name), name_length);
        const std::string_view text(reinterpret_cast<const char*>(value), value_length);
        if (header == ":path") request.path = text;
        if (header == ":method") request.head_only = text == "HEAD";
        return 0;
    }

    // The request is answered as soon as its headers are in; its body is never looked at.
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (!is_request_headers(frame)) return 0;
        auto* self = static_cast<Http2Connection*>(user_data);
        const auto stream_id = frame->hd.stream_id;
        if (self->request_.stream_id != stream_id) return 0;
        // The request's head goes now, whatever the answer: a stream the client keeps open
        // after its reply costs its number and nghttp2's own state, nothing more.
        const auto request = std::exchange(self->request_, {});
        if (request.head_size > MAX_REQUEST_HEAD) {
            self->respond(stream_id, request.head_only, head_too_large_reply());
            return 0;
        }
        if (auto reply = self->server_->reply_at_once(request.path)) {
            self->respond(stream_id, request.head_only, std::move(*reply));
            return 0;
        }
        // Started, not run here: the session must not be re-entered from its own callback. It
        // runs on the connection's strand, since it touches the session when it responds. An
        // answer that waits routes on the path alone ("/apps" or "/state"), not the whole target.
        auto& cancel = self->answers_[stream_id];
        cancel = std::make_unique<net::cancellation_signal>();
        net::co_spawn(self->socket_.get_executor(),
                      answer(self->shared_from_this(), stream_id, request.head_only, request_path(request.path)),
                      net::bind_cancellation_slot(cancel->slot(), [self = self->shared_from_this(), stream_id](
                                                                      std::exception_ptr failure) {
                          self->answer_ended(stream_id, failure);
                      }));
        return 0;
    }

    // A stream the client reset while its answer was being built: the answer is cancelled,
    // from the strand rather than from inside the session.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto* self = static_cast<Http2Connection*>(user_data);
        self->open_streams_.remove(stream_id);
        self->outgoing_.erase(stream_id);
        if (self->request_.stream_id == stream_id) self->request_ = {};
        if (self->answers_.contains(stream_id)) {
            net::post(self->socket_.get_executor(),
                      [self = self->shared_from_this(), stream_id] { self->cancel_answer(stream_id); });
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        auto& outgoing = static_cast<Http2Connection*>(user_data)->outgoing_;
        auto found = outgoing.find(stream_id);
        if (found == outgoing.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        auto& reply = found->second;
        const auto body = reply.body.view();
        const std::size_t size = std::min(length, body.size() - reply.sent);
        std::memcpy(buffer, body.data() + reply.sent, size);
        reply.sent += size;
        if (reply.sent == body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            // Copied into the frame above: the session asks no more of it.
            outgoing.erase(found);
        }
        return static_cast<ssize_t>(size);
    }

    static nghttp2_nv header(const std::string& name, const std::string& value) {
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    // An answer that waits: for the engine, or for the connection mode.
    static net::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t stream_id, bool head_only,
                                       std::string path) {
        auto answering = self->server_->handle_request(std::move(path));
        auto reply = co_await std::move(answering);
        self->respond(stream_id, head_only, std::move(reply));
    }

    // By stream, looked up afresh: an answer may end while another is being cancelled.
    void cancel_answers() {
        std::vector<std::int32_t> under_way;
        for (const auto& answer : answers_) under_way.push_back(answer.first);
        for (const auto stream_id : under_way) cancel_answer(stream_id);
    }

    void cancel_answer(std::int32_t stream_id) {
        const auto found = answers_.find(stream_id);
        if (found != answers_.end()) found->second->emit(net::cancellation_type::terminal);
    }

    void answer_ended(std::int32_t stream_id, std::exception_ptr failure) {
        answers_.erase(stream_id);
        answers_ended_.cancel();
        if (failure && !is_cancellation(failure)) runtime::log_task_failure(failure);
        if (closed_) return;
        // A stream whose answer failed is not left waiting.
        if (failure && open_streams_.contains(stream_id)) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
            wake_writer();
        }
        update_deadline();
    }

    static bool is_cancellation(std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& error) {
            return error.code() == net::error::operation_aborted;
        } catch (...) {
            return false;
        }
    }

    void respond(std::int32_t stream_id, bool head_only, Reply reply) {
        if (closed_) return;
        // The client may have reset the stream while the reply was being built.
        if (!open_streams_.contains(stream_id)) {
            update_deadline();
            return;
        }
        const std::string status_name = ":status", status = std::to_string(reply.status);
        const std::string type_name = "content-type";
        const std::string length_name = "content-length", length = std::to_string(reply.body.size());
        std::vector<nghttp2_nv> headers{header(status_name, status)};
        if (reply.content_type) headers.push_back(header(type_name, *reply.content_type));
        headers.push_back(header(length_name, length));
        // nghttp2 copies the header fields; the body is read from the stream as it is sent.
        const bool with_body = !reply.body.empty() && !head_only;
        if (with_body) outgoing_[stream_id] = Outgoing{.body = std::move(reply.body)};
        nghttp2_data_provider provider{};
        provider.read_callback = &Http2Connection::read_body;
        if (nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                                    with_body ? &provider : nullptr) != 0) {
            outgoing_.erase(stream_id);
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
        }
        update_deadline();
        wake_writer();
    }

    // No limit while a reply is being built; a limit on progress while streams are open; the
    // idle limit, from the moment the last stream closed, when there are none.
    void update_deadline() {
        const auto& limits = server_->limits();
        if (!answers_.empty()) {
            slot_.busy();
            idle_ = false;
        } else if (!open_streams_.empty()) {
            slot_.busy_for(limits.idle_time);
            idle_ = false;
        } else if (!idle_) {
            slot_.idle_for(limits.idle_time);
            idle_ = true;
        }
    }

    void wake_writer() {
        wake_pending_ = true;
        wake_.cancel();
    }

    // False when the session cannot go on: the connection is then given up.
    bool feed(const char* data, std::size_t size) {
        const auto consumed = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
        update_deadline();
        wake_writer();
        return consumed >= 0;
    }

    net::awaitable<void> read_loop(std::string already_read) {
        std::array<char, 16 * 1024> chunk;
        bool alive = feed(already_read.data(), already_read.size());
        while (alive && !closed_) {
            auto [error, size] = co_await socket_.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
            alive = !error && feed(chunk.data(), size);
        }
        closed_ = true;
        wake_writer();
    }

    net::awaitable<void> write_loop() {
        // One buffer for the connection's life: a fresh one per batch, grown by doubling, cost
        // more in copies and in the allocator's trimming and faulting than the session itself.
        std::string& out = write_buffer_;
        out.reserve(WRITE_BATCH + SESSION_CHUNK);
        for (;;) {
            out.clear();
            while (out.size() < WRITE_BATCH) {
                const std::uint8_t* data = nullptr;
                const auto size = nghttp2_session_mem_send(session_, &data);
                if (size < 0) {
                    finish();
                    co_return;
                }
                if (size == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
            }
            if (!out.empty()) {
                auto [error, written] = co_await net::async_write(socket_, net::buffer(out), net::as_tuple(net::use_awaitable));
                if (error) {
                    finish();
                    co_return;
                }
                update_deadline();
                continue;
            }
            if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
                finish();
                co_return;
            }
            if (!wake_pending_) {
                wake_.expires_at(net::steady_timer::time_point::max());
                co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
            }
            wake_pending_ = false;
        }
    }

    // Ends the reader too: its pending read completes once the socket is shut down.
    void finish() {
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        socket_.cancel(ignored);
    }

    net::ip::tcp::socket& socket_;
    std::shared_ptr<const WebServer> server_;
    ConnectionSlot& slot_;
    nghttp2_session* session_ = nullptr;
    Request request_;
    OpenStreams open_streams_;
    std::map<std::int32_t, Outgoing> outgoing_;
    // The streams whose answer is being built, each with the signal that cancels it.
    std::map<std::int32_t, std::unique_ptr<net::cancellation_signal>> answers_;
    net::steady_timer wake_;
    net::steady_timer answers_ended_;
    std::string write_buffer_;
    bool wake_pending_ = false;
    bool closed_ = false;
    bool idle_ = false;
};

}  // namespace

net::awaitable<void> serve_http2(net::ip::tcp::socket& socket, std::string already_read,
                                 std::shared_ptr<const WebServer> server, ConnectionSlot& slot) {
    auto connection = std::make_shared<Http2Connection>(socket, std::move(server), slot);
    auto running = connection->run(std::move(already_read));
    co_await std::move(running);
}

}  // namespace tolvik::web_server
