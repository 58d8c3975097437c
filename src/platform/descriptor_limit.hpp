#pragma once
// The process's limit on open descriptors.

#include "platform/result.hpp"

namespace tolvik::platform {

// Raises the soft limit to the hard one, so that a service manager's low default (1024) is
// not what the agent runs with when the hard limit allows more. The error names the cause.
Result<void> raise_descriptor_limit();

}  // namespace tolvik::platform
