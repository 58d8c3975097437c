#pragma once
// The connection mode held by the shared cell `connection_mode`.

namespace tolvik::parts::cc::cc_global {

enum class ConnectionMode {
    Online,      // the last login probe succeeded
    Autonomous,  // the last probe failed, or none has succeeded yet
};

}  // namespace tolvik::parts::cc::cc_global
