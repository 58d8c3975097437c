#pragma once
// Puts the calling (still single-threaded) process into namespaces of its own, laid out as
// a device: lo up, tmpfs over "/opt/brenvik" (with "programs"), "/etc/wireguard" and
// "/var/run", and an /etc/hosts that maps the cloud's host names to 127.0.0.1.

#include "platform/result.hpp"

namespace tolvik::test {

Result<void> enter_private_namespace();

}  // namespace tolvik::test
