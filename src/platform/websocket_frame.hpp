#pragma once
// One entry of what a web-socket connection's reader hands on.

#include <cstddef>
#include <string>

namespace tolvik::platform {

enum class WsFrameKind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,
    // The peer finished the closing handshake or ended the connection: no frame follows.
    End,
    // Reading failed; `data` says why. No frame follows.
    Error,
};

struct WsFrame {
    WsFrameKind kind;
    std::string data;  // the payload; for Close the reason, for Error the error text
    // Ping, Pong and Close: how many such frames came in a row (between two data frames);
    // `data` is the last one's payload. Always 1 for the other kinds.
    std::size_t count = 1;

    bool operator==(const WsFrame&) const = default;
};

inline bool is_control(WsFrameKind kind) {
    return kind == WsFrameKind::Ping || kind == WsFrameKind::Pong || kind == WsFrameKind::Close;
}

}  // namespace tolvik::platform
