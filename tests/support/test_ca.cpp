/*
 * Builds a test CA and one server certificate with the openssl command, lazily on the first
 * TestCa::get, and keeps the files for the life of the process. The subject names are gathered
 * first and written into one openssl config. Three openssl runs then make the CA, a server key
 * with a signing request, and the signed certificate. TrustTestCa points SSL_CERT_FILE at the test
 * CA, clears SSL_CERT_DIR, and puts the saved values back when it goes.
 */
#include "support/test_ca.hpp"

#include "parts/constants.hpp"
#include "runtime/run_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

namespace tolvik::test {

namespace {

constexpr const char* CA_DAYS = "3650";

struct SubjectNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips;

    void add(const std::string& host, bool is_ip) {
        auto& list = is_ip ? ips : dns;
        // Empty hosts and duplicates are dropped, so a host named twice appears once in the alt
        // list.
        if (!host.empty() && std::find(list.begin(), list.end(), host) == list.end()) list.push_back(host);
    }
};

void add_host_of(SubjectNames& names, std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw std::runtime_error("test CA: cannot parse the cloud URL " + std::string(url));
    auto type = parsed->host_type();
    bool is_ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
    // IP hosts go in by address and others by host name. A URL that does not parse throws, which
    // makes the first get throw.
    names.add(is_ip ? std::string(parsed->host_address()) : std::string(parsed->host()), is_ip);
}

std::string openssl_config(const SubjectNames& names) {
    std::string alt;
    // Numbering restarts for each kind, e.g. two names and one IP give DNS.1, DNS.2 and IP.1.
    for (std::size_t i = 0; i < names.dns.size(); ++i) alt += "DNS." + std::to_string(i + 1) + " = " + names.dns[i] + "\n";
    for (std::size_t i = 0; i < names.ips.size(); ++i) alt += "IP." + std::to_string(i + 1) + " = " + names.ips[i] + "\n";
    return "[req]\n"
           "distinguished_name = dn\n"
           "prompt = no\n"
           "[dn]\n"
           "CN = Brenvik Test CA\n"
           "[ca_ext]\n"
           "basicConstraints = critical, CA:TRUE\n"
           "keyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           "[server_ext]\n"
           "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectKeyIdentifier = hash\n"
           "authorityKeyIdentifier = keyid\n"
           "subjectAltName = @alt\n"
           "[alt]\n" +
           alt;
}

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto result = runtime::run_process_blocking(args);
    if (!result) throw std::runtime_error("test CA: cannot run openssl: " + result.error());
    // args[1] is the openssl subcommand, because "openssl" was inserted at the front.
    if (!result->success()) throw std::runtime_error("test CA: openssl " + args[1] + " failed: " + result->stderr_text);
}

std::string random_serial() {
    std::random_device random;
    // Drawn from 1 up to 2^63-1, so the serial is always positive and never zero.
    std::uniform_int_distribution<std::uint64_t> digits(1, UINT64_MAX >> 1);
    return std::to_string(digits(random));
}

// The files live as long as the process: a static holds the directory and removes it at exit.
struct CaFiles {
    TempDir dir;
    TestCa ca;

    CaFiles() {
        SubjectNames names;
        names.add("localhost", false);
        names.add("127.0.0.1", true);
        add_host_of(names, parts::constants::API_BASE_URL);
        add_host_of(names, parts::constants::BROKER_BASE_URL);

        auto config = dir.write("openssl.cnf", openssl_config(names)).string();
        ca.ca_file = dir / "ca.pem";
        ca.cert_file = dir / "server.pem";
        ca.key_file = dir / "server.key";
        auto ca_key = (dir / "ca.key").string();
        auto csr = (dir / "server.csr").string();

        // P-256 keys: made in milliseconds and accepted by every TLS client here.
        openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", ca_key, "-out", ca.ca_file.string(), "-days", CA_DAYS, "-config", config,
                 "-extensions", "ca_ext"});
        // The CN is given on the command line here. The host names come from the alt section,
        // which the signing step applies.
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 ca.key_file.string(), "-out", csr, "-config", config, "-subj", "/CN=localhost"});
        // Signs with server_ext from the same config, so the certificate carries the alt names
        // gathered above.
        openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_file.string(), "-CAkey", ca_key, "-set_serial",
                 random_serial(), "-days", CA_DAYS, "-extfile", config, "-extensions", "server_ext", "-out",
                 ca.cert_file.string()});
    }
};

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

const TestCa& TestCa::get() {
    // Built on the first call. If the openssl steps throw, initialisation is not complete, and the
    // next call tries again.
    static const CaFiles files;
    return files.ca;
}

// Both variables are saved before either is changed, so one that was unset is restored as unset
// rather than as empty.
TrustTestCa::TrustTestCa() : old_cert_file_(env("SSL_CERT_FILE")), old_cert_dir_(env("SSL_CERT_DIR")) {
    setenv("SSL_CERT_FILE", TestCa::get().ca_file.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
}

TrustTestCa::~TrustTestCa() {
    restore("SSL_CERT_FILE", old_cert_file_);
    restore("SSL_CERT_DIR", old_cert_dir_);
}

}  // namespace tolvik::test
