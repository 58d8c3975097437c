/*
 * Runs the device-screen HTTP service. serve() opens, binds and listens on the address, then
 * accept_connections() accepts sockets in a loop and gives each its own strand on a pool of
 * connection threads. Each accepted socket must first win a place in a shared connection table
 * before serve_connection runs it. Requests come back to WebServer: reply_at_once() answers from
 * memory, and handle_request() spends a place of the answers budget on what must wait, either the
 * connection mode's lock or the app listing. start() hands a shared copy of the server to the
 * accept loop and to every connection.
 */
#include "web_server/web_server.hpp"

#include "platform/embedded_files.hpp"
#include "platform/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "web_server/apps_list.hpp"
#include "web_server/connection.hpp"
#include "web_server/connection_table.hpp"
#include "web_server/connection_threads.hpp"
#include "web_server/memory_return.hpp"
#include "web_server/routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace tolvik::web_server {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::web_server";

// Running out of descriptors or memory concerns the connections of the moment, not the
// listener: accepting resumes after this pause.
constexpr std::chrono::seconds ACCEPT_RETRY_PAUSE{1};

// Exhausted descriptors, socket buffers or memory count as passing: the loop pauses and accepts
// again, while any other error ends it.
bool is_passing_accept_error(const boost::system::error_code& error) {
    return error == net::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == net::error::no_buffer_space || error == net::error::no_memory;
}

std::string address_text(const tcp::endpoint& address) {
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

net::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<const WebServer> server) {
    // hardware_concurrency() may report 0; the clamp turns that into one thread, and it caps
    // larger counts at CONNECTION_THREADS.
    ConnectionThreads threads(std::clamp(std::thread::hardware_concurrency(), 1u, CONNECTION_THREADS));
    // There is one table per listener, capped at max_connections and shared by pointer with each
    // admitted connection's slot.
    const auto table = std::make_shared<ConnectionTable>(server->limits().max_connections);
    const auto memory_return = MemoryReturn::create(co_await net::this_coro::executor);
    for (;;) {
        // Each connection gets a strand of its own, on one of the service's threads.
        const net::any_io_executor executor = net::make_strand(threads.next());
        tcp::socket socket(executor);
        // as_tuple returns failures as an error code instead of throwing, so the cases below can
        // sort them.
        auto [error] = co_await acceptor.async_accept(socket, net::as_tuple(net::use_awaitable));
        // The peer gave up before the accept completed, so there is nothing to serve; the next
        // round makes a fresh strand.
        if (error == net::error::connection_aborted) continue;
        if (is_passing_accept_error(error)) {
            // During the pause no accept is pending, so new clients wait in the listen backlog.
            auto pause = runtime::sleep_for(ACCEPT_RETRY_PAUSE);
            co_await std::move(pause);
            continue;
        }
        // The acceptor belongs to serve(), so returning here ends the listener for good.
        if (error) {
            log::error(LOG_TARGET, "Web server error: {}", error.message());
            co_return;
        }
        // When no slot is given, the socket is dropped by the continue below, and its destructor
        // closes it.
        auto slot = table->admit(executor);
        // Every place is taken by a connection with a reply under way: this one goes at once.
        if (!slot) continue;
        // The slot moves into the connection task and is held for that task's life. The handler
        // runs whether the task returns or throws, so connection_ended() is reported either way.
        net::co_spawn(executor, serve_connection(std::move(socket), server, std::move(slot)),
                      [memory_return](std::exception_ptr failure) {
                          if (failure) runtime::log_task_failure(failure);
                          memory_return->connection_ended();
                      });
    }
}

net::awaitable<void> serve(std::shared_ptr<const WebServer> server, tcp::endpoint address) {
    tcp::acceptor acceptor(co_await net::this_coro::executor);
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    // Each step runs only if the ones before it succeeded, so only the first error is logged.
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(address, error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        log::error(LOG_TARGET, "error binding to {}: {}", address_text(address), error.message());
        co_return;
    }
    // accept_connections() holds the acceptor by reference; awaiting it here keeps the acceptor
    // alive for the whole loop.
    auto accepting = accept_connections(acceptor, std::move(server));
    co_await std::move(accepting);
}

}  // namespace

WebServer::WebServer(tcp::endpoint address, runtime::Shared<ConnectionMode> connection_mode,
                     std::filesystem::path config_file, Limits limits)
    : address_(std::move(address)),
      config_file_(std::move(config_file)),
      limits_(limits),
      answers_(Budget::create(limits.max_answers)),
      modes_(ModeReader::create(std::move(connection_mode))) {}

// The implicit copy shares answers_ and modes_ through their shared_ptrs, so the task no longer
// depends on the caller's object.
net::awaitable<void> WebServer::start() const { return serve(std::make_shared<const WebServer>(*this), address_); }

std::optional<Reply> WebServer::reply_at_once(std::string_view target) const {
    const auto path = request_path(target);
    switch (route_for(path)) {
    case Route::State:
        // When read_now() yields nothing, handle_request() awaits the mode instead.
        if (const auto mode = modes_->read_now()) return checked(state_reply(*mode));
        return std::nullopt;
    case Route::Apps:
        // "/apps" always needs the engine, so it never has an immediate answer.
        return std::nullopt;
    case Route::Index:
        return checked(index_reply(platform::embedded_files::WEB_UI_DIR));
    case Route::File:
        return checked(file_reply(platform::embedded_files::WEB_UI_DIR, path));
    }
    return std::nullopt;
}

net::awaitable<Reply> WebServer::handle_request(std::string target) const {
    // Immediate answers are tried first, so they never spend a place of the budget.
    if (auto reply = reply_at_once(target)) co_return std::move(*reply);
    // The place sits in a local, so it is released when this coroutine's frame ends, after the
    // reply is built.
    const auto place = answers_->try_take();
    if (!place) co_return busy_reply();
    if (route_for(request_path(target)) == Route::State) {
        // The lock may be long in coming: a command-side task can hold it for minutes.
        const auto mode = co_await modes_->read();
        co_return checked(state_reply(mode));
    }
    // get_visible_apps_json takes the path by value, so a copy is moved in and the member stays
    // intact.
    auto config_file = config_file_;
    auto listing = get_visible_apps_json(std::move(config_file));
    auto apps = co_await std::move(listing);
    if (apps) co_return checked(Reply{.status = 200, .content_type = "application/json", .body = std::move(*apps)});
    // A client may ask as often as it likes: turned away, not logged.
    if (apps.error().busy) co_return busy_reply();
    // The text is escaped before logging; the client only ever gets the fixed message.
    log::error(LOG_TARGET, "{}", log::escaped(apps.error().text));
    co_return Reply{.status = 500, .content_type = std::nullopt, .body = Body::fixed("Failed to fetch app info")};
}

Reply busy_reply() { return Reply{.status = 503, .content_type = std::nullopt, .body = Body::fixed("Service Unavailable")}; }

}  // namespace tolvik::web_server
