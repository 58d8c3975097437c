/*
 * Moves the calling process into fresh network and mount namespaces and lays out device-like
 * directories there. The steps run in a fixed order: unshare, make / private, bring lo up, mount
 * tmpfs over three directories, then write a hosts file on the new /var/run and bind it over
 * /etc/hosts. A failing step returns its failure at once, and the steps before it stay in effect.
 */
#include "support/private_namespace.hpp"

#include "parts/constants.hpp"
#include "runtime/run_process.hpp"

#include <boost/url/parse.hpp>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tolvik::test {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string host_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    // A URL that does not parse gives an empty host name.
    return parsed ? std::string(parsed->host()) : std::string();
}

Result<void> mount_tmpfs(const std::filesystem::path& where) {
    std::error_code ignored;
    // Errors are ignored here; a directory that could not be made shows up as a failed mount
    // below.
    std::filesystem::create_directories(where, ignored);
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, "mode=0755") != 0) return fail(os_error("mount " + where.string()));
    return {};
}

}  // namespace

Result<void> enter_private_namespace() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail(os_error("unshare"));
    // Nothing mounted here may leak back into the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(os_error("make / private"));

    auto lo = runtime::run_process_blocking({"ip", "link", "set", "lo", "up"});
    if (!lo.ok() || !lo->success()) return fail("could not bring up lo");

    for (const char* dir : {"/opt/brenvik", "/etc/wireguard", "/var/run"}) {
        if (auto mounted = mount_tmpfs(dir); !mounted.ok()) return mounted;
    }
    std::filesystem::create_directories("/opt/brenvik/programs");

    // The hosts file lives on the fresh tmpfs, bound over the machine's.
    const std::filesystem::path hosts = "/var/run/brenvik-test-hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost " << host_of(parts::constants::API_BASE_URL) << " "
                         << host_of(parts::constants::BROKER_BASE_URL) << "\n::1 localhost\n";
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return fail(os_error("bind /etc/hosts"));
    return {};
}

}  // namespace tolvik::test
