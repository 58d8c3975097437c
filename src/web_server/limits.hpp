#pragma once
// How long a client of the device-screen service may take, how many may be connected at once
// and how much they may have under way. The production values are the defaults; tests pass
// small ones.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvik::web_server {

// A new connection has this long to send its first request head.
inline constexpr std::chrono::seconds REQUEST_HEAD_TIME_LIMIT{30};
// A connection with nothing under way (HTTP/1 between requests, h2c without streams) is closed
// after this long; so is one whose peer takes this long over a read or a write.
inline constexpr std::chrono::seconds IDLE_CONNECTION_TIME_LIMIT{60};
// Far below the usual 1024 descriptors, so the rest of the agent can always open its files and
// sockets. When all are taken, the connection idle the longest makes room for a new one.
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// A longer request head is answered 431; h2c advertises it as its header list size.
inline constexpr std::uint32_t MAX_REQUEST_HEAD = 16 * 1024;
// Streams one h2c connection may have open, advertised in the server's settings; a stream
// beyond it is refused (REFUSED_STREAM). A client may open this many before it has seen the
// settings (HTTP/2 lets it assume 100), as a page that asks for all its files at once does.
// An open stream holds its number, nghttp2's state of it and a view of its reply until that
// is sent; nothing of its request once it is answered.
inline constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 128;
// Answers that wait, under way at once for the whole service, HTTP/1.x and h2c together: "/apps"
// (on the engine) and "/state" while the connection mode is held, which may be for minutes.
// Each holds its request and, for "/apps", an engine connection; one beyond it is answered 503
// at once. The UI files, and "/state" while the mode is free, are answered from memory at once
// and take no place.
inline constexpr std::size_t MAX_ANSWERS_UNDER_WAY = 64;

struct Limits {
    std::chrono::steady_clock::duration head_time = REQUEST_HEAD_TIME_LIMIT;
    std::chrono::steady_clock::duration idle_time = IDLE_CONNECTION_TIME_LIMIT;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::uint32_t max_streams = MAX_CONCURRENT_STREAMS;
    std::size_t max_answers = MAX_ANSWERS_UNDER_WAY;
};

}  // namespace tolvik::web_server
