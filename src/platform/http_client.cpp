#include "platform/http_client.hpp"

#include "platform/log.hpp"
#include "runtime/run_blocking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace tolvik::platform {

namespace net = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tolvik::platform::http_client";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Like curl, an empty variable counts as unset.
std::optional<std::string> env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<std::string> names) {
    for (const auto& name : names) {
        if (auto value = env(name)) return value;
    }
    return std::nullopt;
}

// libcurl's global state must be set up once, before any handle, and not from two threads.
void ensure_curl_initialised() {
    static const bool initialised = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    HttpResponse response;
    const std::atomic<bool>* cancelled = nullptr;
};

// Query strings can carry signed tokens, so the log shows a URL without its query.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = static_cast<Transfer*>(user)->response.headers;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Every status line starts a new response (an interim 100, a redirect, a proxy's reply):
    // only the final one's headers are kept.
    if (line.starts_with("HTTP/")) {
        headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

Result<HttpResponse> perform(const HttpRequest& request, const std::atomic<bool>& cancelled) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return fail("could not create a transfer handle");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.cancelled = &cancelled;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

    // Set explicitly so the trust store is the one OpenSSL itself would take from these.
    if (auto file = env("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
    if (auto dir = env("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());

    // An empty proxy switches off curl's own reading of the environment, which would
    // ignore HTTP_PROXY.
    ProxySettings proxy = proxy_from_environment(request.url);
    std::string proxy_url = proxy.proxy.value_or("");
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
    if (proxy.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        raw_headers = curl_slist_append(raw_headers, line.c_str());
    }
    // Without this, curl holds back bodies over 1 KiB for up to a second waiting for a
    // "100 Continue" that most servers never send.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

    if (request.body || request.method == "POST") {
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (request.timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string reason = code == CURLE_ABORTED_BY_CALLBACK ? "request cancelled"
                             : error_text[0] != '\0'           ? std::string(error_text)
                                                               : std::string(curl_easy_strerror(code));
        log::debug(LOG_TARGET, "{} {} failed: {}", request.method, log::escaped(without_query(request.url)),
                   log::escaped(reason));
        return fail(std::move(reason));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    log::debug(LOG_TARGET, "{} {}: status {}, {} bytes", request.method, log::escaped(without_query(request.url)),
               status, transfer.response.body.size());
    return std::move(transfer.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

ProxySettings proxy_from_environment(std::string_view url) {
    auto scheme_end = url.find("://");
    std::string scheme = lower(scheme_end == std::string_view::npos ? std::string_view("http") : url.substr(0, scheme_end));
    ProxySettings settings;
    settings.proxy = first_env({scheme + "_proxy", upper(scheme) + "_PROXY", "all_proxy", "ALL_PROXY"});
    settings.no_proxy = first_env({"no_proxy", "NO_PROXY"});
    return settings;
}

HttpClient::HttpClient() { ensure_curl_initialised(); }

net::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    // The transfer blocks its thread, so it runs on the blocking pool; a cancellation of the
    // caller raises the flag that curl's progress callback polls, which ends the transfer.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto start = [request = std::move(request), cancelled](auto handler) mutable {
            auto slot = net::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([cancelled](net::cancellation_type) { cancelled->store(true); });
            // The caller's executor must not run out of work while the transfer is away.
            auto executor = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
            net::post(runtime::blocking_pool(), [request = std::move(request), cancelled, executor,
                                                 handler = std::move(handler)]() mutable {
                std::optional<Result<HttpResponse>> result(perform(request, *cancelled));
                net::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    net::get_associated_cancellation_slot(handler).clear();
                    std::move(handler)(std::move(result));
                });
            });
        };
    auto outcome = co_await net::async_initiate<const net::use_awaitable_t<>, void(std::optional<Result<HttpResponse>>)>(
        std::move(start), net::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace tolvik::platform
