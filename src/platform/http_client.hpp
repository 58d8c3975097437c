#pragma once
// An HTTP(S) client over libcurl. Each transfer runs on the event loop, on a connection of
// its own, within time limits; proxies come from the environment and the trust store from
// SSL_CERT_FILE / SSL_CERT_DIR, with peer and host-name verification always on. It knows
// nothing of the agent's own rules: callers judge statuses and bodies.

#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvik::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Every member has an initializer of its own, so that a caller names only what it sets: GCC
// warns about a member left out of a braced initializer only when it has none.
struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};                          // sent in this order
    std::optional<std::string> body{};              // a POST without one sends an empty body
    std::optional<std::chrono::milliseconds> timeout{};  // the whole exchange, up to the body's end
};

// The limits of every request: a peer that hangs is given up, whatever the caller asked for.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT = std::chrono::seconds(20);
inline constexpr std::chrono::seconds LOW_SPEED_TIME{30};           // no byte for this long
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::seconds(60);  // without `timeout`

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final response, in arrival order
    std::string body;     // bytes as received

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The proxy settings for one URL, as curl would read them from the environment, with the
// upper-case HTTP_PROXY honoured too.
struct ProxySettings {
    std::optional<std::string> proxy;     // empty: no proxy
    std::optional<std::string> no_proxy;  // hosts that bypass it
};
ProxySettings proxy_from_environment(std::string_view url);

class HttpClient {
public:
    HttpClient();

    // The error is why no response was had: a header value holding CR, LF or NUL (nothing
    // is sent then), connection, TLS, time limit or cancellation. A cancelled request aborts
    // its transfer and completes with an error.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

    // The same exchange with the body written into the file (created or truncated, whatever
    // the status) instead of the response; a body of any size takes no more memory. The file
    // work runs on the blocking pool, so a slow disk holds up only this download: the
    // transfer pauses while its buffer waits for the disk. When this completes, however the
    // download ended, the file is closed and no write of it is left running.
    boost::asio::awaitable<Result<HttpResponse>> download_to_file(HttpRequest request,
                                                                  std::filesystem::path file) const;
};

}  // namespace tolvik::platform
