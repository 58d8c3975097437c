#pragma once
// The threads that serve the device-screen connections: a few single-threaded event loops
// of the service's own, apart from the agent's runtime. A connection stays on one of them
// from accept to close, so its reads, replies and writes never wake another thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tolvik::web_server {

// Two loops: a reply that waits (the connection mode, the engine's list) holds up no other
// connection, and the service costs the device no more than two threads.
inline constexpr unsigned CONNECTION_THREADS = 2;

class ConnectionThreads {
public:
    explicit ConnectionThreads(unsigned count);
    ~ConnectionThreads();  // stops the loops and joins their threads
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // The loops in turn.
    boost::asio::any_io_executor next();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    struct Loop {
        boost::asio::io_context context{1};
        Guard guard{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace tolvik::web_server
