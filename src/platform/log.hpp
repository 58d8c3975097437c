#pragma once
// One line per record on standard error:
//   2024-05-01T12:00:00Z [Brenvik Agent] INFO: message
// Every record names its target (its module path); the target is not printed, it only
// decides, with the level, whether the record is written.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvik::log {

// Most severe first: a record passes when it is at least as severe as the threshold.
enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Installs the process-wide logger. Records whose target begins with one of the muted
// prefixes are never written.
void init(Level threshold, std::vector<std::string> muted_prefixes);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view message);
void flush();

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message);

// While it lives, every record that is written is also kept here, as "LEVEL: message"
// (tests assert on them). Captures may nest; each sees the records of its own lifetime.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> records() const;
    bool contains(std::string_view record) const;
    // Waits until a record equal to `record` has been written, or the time is up.
    bool wait_for(std::string_view record, std::chrono::milliseconds timeout) const;

    void add(std::string record);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Text that comes from outside the agent (a child's output, a cloud reply, a label, an
// engine error) as one argument of a record: line breaks and the other control characters
// are written as escapes ("\n", "\r", "\t", "\x1b"), so the text stays inside its record
// and cannot pass for a record of its own.
struct Escaped {
    std::string_view text;
};

inline Escaped escaped(std::string_view text) { return Escaped{text}; }

std::string escape_controls(std::string_view text);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tolvik::log

template <>
struct fmt::formatter<tolvik::log::Escaped> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const tolvik::log::Escaped& value, FormatContext& context) const {
        return fmt::formatter<std::string_view>::format(tolvik::log::escape_controls(value.text), context);
    }
};
