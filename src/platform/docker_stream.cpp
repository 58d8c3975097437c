#include "platform/docker_stream.hpp"

#include "platform/docker_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolvik::platform {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t READ_SIZE = 16 * 1024;

}  // namespace

DockerStream::DockerStream(std::unique_ptr<detail::DockerConnection> connection)
    : connection_(std::move(connection)) {}
DockerStream::DockerStream(DockerStream&&) noexcept = default;
DockerStream& DockerStream::operator=(DockerStream&&) noexcept = default;
DockerStream::~DockerStream() = default;

int DockerStream::status() const { return static_cast<int>(connection_->parser.get().result_int()); }

std::string DockerStream::header(std::string_view name) const {
    const auto& head = connection_->parser.get();
    auto it = head.find(name);
    return it == head.end() ? std::string() : std::string(it->value());
}

// The parser turns buffered bytes into body bytes (undoing the chunked encoding); the
// socket is read only when the buffer holds nothing the parser can use. The socket read
// is the one place that waits, and a cancelled read_some takes no bytes, so the parser and
// the buffer are always in step.
net::awaitable<Result<std::optional<std::string>, DockerError>> DockerStream::next_piece() {
    auto& c = *connection_;
    bool at_eof = false;
    for (;;) {
        auto& body = c.parser.get().body();
        if (!body.empty()) {
            std::string piece;
            piece.swap(body);
            co_return std::optional<std::string>(std::move(piece));
        }
        if (c.parser.is_done()) co_return std::optional<std::string>();

        if (c.buffer.size() > 0) {
            boost::system::error_code ec;
            std::size_t used = c.parser.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return fail(DockerError::io(ec.message()));
            if (used > 0) continue;
        }
        if (at_eof) {
            boost::system::error_code ec;
            c.parser.put_eof(ec);
            if (ec) co_return fail(DockerError::io("the engine closed the connection in the middle of the reply"));
            continue;
        }

        auto [ec, read] =
            co_await c.socket.async_read_some(c.buffer.prepare(READ_SIZE), net::as_tuple(net::use_awaitable));
        c.buffer.commit(read);
        // A cancelled wait is no fault of the stream: it unwinds the caller as every
        // cancelled wait does, and the bytes buffered so far stay for the next read.
        if (ec == net::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec == net::error::eof) {
            at_eof = true;
        } else if (ec) {
            co_return fail(DockerError::io(ec.message()));
        }
    }
}

net::awaitable<Result<std::string, DockerError>> DockerStream::read_to_end() {
    std::string all;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) co_return fail(std::move(piece).error());
        if (!*piece) co_return all;
        all += **piece;
    }
}

}  // namespace tolvik::platform
