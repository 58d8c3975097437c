#include "platform/http_client.hpp"

#include "platform/body_file.hpp"
#include "platform/curl_loop.hpp"
#include "platform/curl_setup.hpp"
#include "platform/log.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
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

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What a download may hold in memory on its way to the disk (twice this, at most: one
// buffer being written while the next fills).
constexpr std::size_t DOWNLOAD_BUFFER = 1024 * 1024;

struct Transfer {
    HttpResponse response;
    BodyFile* body_file = nullptr;  // where the body goes instead of the response, if set
};

// Query strings can carry signed tokens, so the log shows a URL without its query.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->body_file == nullptr) {
        transfer->response.body.append(data, size * count);
        return size * count;
    }
    switch (transfer->body_file->offer(std::string_view(data, size * count))) {
    case BodyFile::Offer::Taken:
        return size * count;
    case BodyFile::Offer::Full:
        // Curl keeps the chunk and offers it again once the file's writer has made room.
        return CURL_WRITEFUNC_PAUSE;
    case BodyFile::Offer::Failed:
        break;
    }
    return 0;  // curl ends the transfer with a write error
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

// CR and LF would end the header early (and start another); NUL would cut it short.
bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The body goes to the file when there is one, else into the response.
net::awaitable<Result<HttpResponse>> perform(const HttpRequest& request, BodyFile* body_file = nullptr) {
    // Checked before anything goes out, so a bad value never reaches the wire.
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_value(value)) {
            std::string reason = "the value of header " + name + " is not a valid HTTP header value";
            log::debug(LOG_TARGET, "{} {} failed: {}", request.method, log::escaped(without_query(request.url)),
                   log::escaped(reason));
            co_return fail(std::move(reason));
        }
    }

    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) co_return fail("could not create a transfer handle");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.body_file = body_file;
    if (body_file != nullptr) {
        // Named, not a temporary beside a co_await: GCC 12 destroys such temporaries twice.
        net::any_io_executor executor = co_await net::this_coro::executor;
        auto resume = [executor, curl] { resume_transfer(executor, curl); };
        body_file->on_room(std::move(resume));
    }
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    apply_transfer_setup(curl, request.url,
                         {.connect = CONNECT_TIMEOUT,
                          .low_speed_time = LOW_SPEED_TIME,
                          .total = request.timeout.value_or(DEFAULT_TIMEOUT)});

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

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

    CURLcode code = co_await run_transfer(curl);
    if (code != CURLE_OK) {
        const int write_error = body_file != nullptr ? body_file->error() : 0;
        std::string reason = code == CURLE_ABORTED_BY_CALLBACK ? "request cancelled"
                             : write_error != 0                ? std::string(std::strerror(write_error))
                             : error_text[0] != '\0'           ? std::string(error_text)
                                                               : std::string(curl_easy_strerror(code));
        log::debug(LOG_TARGET, "{} {} failed: {}", request.method, log::escaped(without_query(request.url)),
                   log::escaped(reason));
        co_return fail(std::move(reason));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    log::debug(LOG_TARGET, "{} {}: status {}, {} bytes", request.method, log::escaped(without_query(request.url)), status,
               transfer.response.body.size());
    co_return std::move(transfer.response);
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
    co_return co_await perform(request);
}

net::awaitable<Result<HttpResponse>> HttpClient::download_to_file(HttpRequest request, std::filesystem::path file) const {
    auto opened = co_await BodyFile::open(file, DOWNLOAD_BUFFER);
    if (!opened) co_return fail(std::move(opened).error());
    std::shared_ptr<BodyFile> body_file = std::move(*opened);
    // From here the file is closed however the download ends, and the caller hears of it only
    // then: a cancelled caller too waits for the write under way, and is cancelled still when
    // this returns.
    const bool throws_if_cancelled = co_await net::this_coro::throw_if_cancelled();
    co_await net::this_coro::throw_if_cancelled(false);
    const bool cancelled = (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
    Result<HttpResponse> response = fail(std::string("request cancelled"));
    if (!cancelled) response = co_await perform(request, body_file.get());
    const int closed = co_await body_file->close(!response);
    co_await net::this_coro::throw_if_cancelled(throws_if_cancelled);
    if (closed != 0 && response) co_return fail(std::string(std::strerror(closed)));
    co_return response;
}

}  // namespace tolvik::platform
