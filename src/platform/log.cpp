/*
 * Decides which records pass, formats them and writes them to standard error, copying each to
 * every live Capture. enabled() reads the threshold and muted prefixes that init() stores. write()
 * hands one finished line to a single spdlog logger, then passes "LEVEL: message" to the
 * registered captures under captures_mutex. Each Capture joins that list when constructed and
 * leaves it when destroyed.
 */
#include "platform/log.hpp"

#include "platform/rfc3339.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tolvik::log {

namespace {

struct Settings {
    Level threshold = Level::Info;
    std::vector<std::string> muted_prefixes;
};

std::shared_mutex settings_mutex;
Settings settings;

std::mutex captures_mutex;
std::vector<Capture*> captures;

// The sink writes each line whole, under its own lock; we hand it finished lines.
spdlog::logger& sink() {
    // Built once, on first use. The "%v" pattern prints the line as given, since format_line()
    // already adds time and level. The trace level lets everything through, so filtering happens
    // only in enabled().
    static auto logger = [] {
        auto made = std::make_shared<spdlog::logger>("brenvik", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        made->set_pattern("%v", spdlog::pattern_time_type::utc);
        made->set_level(spdlog::level::trace);
        return made;
    }();
    return *logger;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void init(Level threshold, std::vector<std::string> muted_prefixes) {
    std::unique_lock lock(settings_mutex);
    settings.threshold = threshold;
    settings.muted_prefixes = std::move(muted_prefixes);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(settings_mutex);
    // Levels are ordered most severe first: with threshold Info, a Debug record (3 > 2) is dropped
    // and a Warn record (1) passes.
    if (level > settings.threshold) return false;
    for (const auto& prefix : settings.muted_prefixes) {
        // An empty prefix matches every target and so mutes all of them.
        if (target.starts_with(prefix)) return false;
    }
    return true;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message) {
    // Civil time computed from the count itself: fmt's calendar fields would come from the
    // process's time zone.
    return fmt::format("{} [Brenvik Agent] {}: {}",
                       rfc3339::format_seconds_z(std::chrono::floor<std::chrono::nanoseconds>(time)),
                       level_name(level), message);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact; C0 controls and DEL
        // are escaped, ESC becoming \x1b.
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

void write(Level level, std::string_view message) {
    // Does not check enabled(); record() does that. The severity travels in the text, not in
    // spdlog's level.
    sink().info(format_line(std::chrono::system_clock::now(), level, message));
    std::lock_guard lock(captures_mutex);
    for (auto* capture : captures) capture->add(fmt::format("{}: {}", level_name(level), message));
}

struct Capture::State {
    mutable std::mutex mutex;
    std::condition_variable written;
    std::vector<std::string> records;
};

Capture::Capture() : state_(std::make_unique<State>()) {
    std::lock_guard lock(captures_mutex);
    captures.push_back(this);
}

// Taking the lock waits out any write() that is adding to this capture, and state_ is destroyed
// only after this body returns.
Capture::~Capture() {
    std::lock_guard lock(captures_mutex);
    std::erase(captures, this);
}

void Capture::add(std::string record) {
    {
        std::lock_guard lock(state_->mutex);
        state_->records.push_back(std::move(record));
    }
    state_->written.notify_all();
}

std::vector<std::string> Capture::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool Capture::contains(std::string_view record) const {
    std::lock_guard lock(state_->mutex);
    return std::find(state_->records.begin(), state_->records.end(), record) != state_->records.end();
}

bool Capture::wait_for(std::string_view record, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before any waiting, so a record written earlier counts, and again
    // on every wakeup; false means the record was still missing at the timeout.
    return state_->written.wait_for(lock, timeout, [&] {
        return std::find(state_->records.begin(), state_->records.end(), record) != state_->records.end();
    });
}

void flush() { sink().flush(); }

}  // namespace tolvik::log
