#pragma once
// What every curl transfer of the agent shares: time limits, TCP keep-alive, a connection
// of its own, proxies from the environment, and the trust store that OpenSSL takes from
// SSL_CERT_FILE / SSL_CERT_DIR, with peer and host-name verification always on.

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace tolvik::platform {

struct TransferLimits {
    std::chrono::milliseconds connect;
    // A transfer that moves less than one byte a second, averaged over this long, is given up.
    std::chrono::seconds low_speed_time;
    std::chrono::milliseconds total;  // the whole exchange, up to the body's end
};

// libcurl's global state, set up once before the first handle.
void ensure_curl_initialised();

// Applies the shared setup for `url` to a fresh easy handle (curl copies every text).
void apply_transfer_setup(CURL* curl, const std::string& url, const TransferLimits& limits);

}  // namespace tolvik::platform
