#pragma once
// A certificate authority of the tests' own and a server certificate signed by it, so the
// fake cloud speaks real TLS that the agent verifies exactly as it verifies the cloud.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvik::test {

// Made once per test process with the `openssl` command, in a temp dir removed at exit.
// The server certificate names localhost, 127.0.0.1 and the host names of API_BASE_URL and
// BROKER_BASE_URL, so the same certificate serves loopback tests and the end-to-end runs
// that map the cloud's names to 127.0.0.1.
struct TestCa {
    std::filesystem::path ca_file, cert_file, key_file;
    static const TestCa& get();
};

// Points SSL_CERT_FILE at the test CA (and unsets SSL_CERT_DIR) for this process; the guard
// restores the old values.
class TrustTestCa {
public:
    TrustTestCa();
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;

private:
    std::optional<std::string> old_cert_file_;
    std::optional<std::string> old_cert_dir_;
};

}  // namespace tolvik::test
