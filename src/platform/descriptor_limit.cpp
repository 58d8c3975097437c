/*
 * Lifts the soft limit on open descriptors to the hard limit and fails with the errno text of
 * getrlimit or setrlimit.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvik::platform {

Result<void> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return fail(std::string("Could not read the descriptor limit: ") + std::strerror(errno));
    }
    // Already at the hard limit: setrlimit is not called at all.
    if (limit.rlim_cur == limit.rlim_max) return {};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return fail(std::string("Could not raise the descriptor limit: ") + std::strerror(errno));
    }
    return {};
}

}  // namespace tolvik::platform
