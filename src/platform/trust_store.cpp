#include "platform/trust_store.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace tolvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// As long as curl keeps a parsed store of its own by default.
constexpr auto STORE_LIFETIME = std::chrono::hours(24);

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

struct Cached {
    X509_STORE* store = nullptr;
    std::optional<std::string> cert_file, cert_dir;
    Clock::time_point built;
};

}  // namespace

X509_STORE* shared_trust_store() {
    static std::mutex mutex;
    static Cached cached;

    auto cert_file = env(X509_get_default_cert_file_env());
    auto cert_dir = env(X509_get_default_cert_dir_env());
    auto now = Clock::now();

    std::lock_guard lock(mutex);
    bool fresh = cached.store != nullptr && cached.cert_file == cert_file && cached.cert_dir == cert_dir &&
                 now - cached.built < STORE_LIFETIME;
    if (!fresh) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return nullptr;
        // OpenSSL's own reading of the two variables; the directory is looked up lazily,
        // by subject hash, and what it finds stays in the store.
        X509_STORE_set_default_paths(store);
        X509_STORE_free(cached.store);
        cached = Cached{store, std::move(cert_file), std::move(cert_dir), now};
    }
    X509_STORE_up_ref(cached.store);
    return cached.store;
}

}  // namespace tolvik::platform
