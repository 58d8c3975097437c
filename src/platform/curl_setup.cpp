#include "platform/curl_setup.hpp"

#include "platform/http_client.hpp"
#include "platform/trust_store.hpp"

#include <openssl/ssl.h>

namespace tolvik::platform {

namespace {

// TCP keep-alive probes on a quiet connection, so a peer that vanished is noticed.
constexpr long KEEPALIVE_IDLE_SECONDS = 30;
constexpr long KEEPALIVE_INTERVAL_SECONDS = 10;

// curl has built an empty context; it gets the store that was parsed once.
CURLcode use_shared_trust_store(CURL*, void* ssl_ctx, void*) {
    X509_STORE* store = shared_trust_store();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

}  // namespace

void ensure_curl_initialised() {
    // Not from two threads at once: a function-local static is initialised once.
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

void apply_transfer_setup(CURL* curl, const std::string& url, const TransferLimits& limits) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer that ends while its host name is still being resolved leaves the resolver
    // thread to finish alone. Otherwise curl waits for that thread (as long as the system
    // resolver takes to give up) inside the multi handle, on the strand that serves every
    // other transfer.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // A connection of its own, closed when the transfer ends.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, KEEPALIVE_IDLE_SECONDS);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, KEEPALIVE_INTERVAL_SECONDS);

    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl's built-in bundle and directory stay unread: the store comes from the callback.
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust_store);

    // An empty proxy switches off curl's own reading of the environment, which would
    // ignore HTTP_PROXY.
    ProxySettings proxy = proxy_from_environment(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.value_or("").c_str());
    if (proxy.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace tolvik::platform
