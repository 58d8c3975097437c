/*
 * Keeps each program's resume point in its own JSON file under a directory. A load asks the
 * position writer first, since a record saved behind may not have reached the disk yet. save
 * writes at once, while save_behind hands the record to the writer. The update functions take the
 * file's recursive lock, then load, set the position and save behind, all under that one lock.
 */
#include "parts/cc/program_logs/log_positions.hpp"

#include "parts/cc/program_logs/position_writer.hpp"
#include "parts/program_id.hpp"
#include "platform/log.hpp"
#include "platform/replace_file.hpp"
#include "platform/rfc3339.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tolvik::parts::cc::program_logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::cc::program_logs";
constexpr fs::perms DIR_MODE = fs::perms(0750);
constexpr mode_t FILE_MODE = 0640;
// A restarted tail resends the last minute before the last line it forwarded.
constexpr std::chrono::seconds RESEND_WINDOW{60};

// load, save, save_behind and write_log_positions each call this first, so an invalid ID fails
// there before the disk is touched.
Result<fs::path> file_of(const fs::path& dir, std::string_view program_id) {
    if (!is_valid_program_id(program_id)) {
        return fail("invalid program ID \"" + std::string(program_id) + "\": it must be a single path component");
    }
    return dir / (std::string(program_id) + ".json");
}

// Reads errno, so it must run before anything else can change it; read_whole builds its message
// before close() for that reason.
std::string system_error(std::string_view what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

Result<std::string> read_whole(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_error("cannot open", path));
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = system_error("cannot read", path);
            ::close(fd);
            return fail(std::move(error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<void> ensure_directory(const fs::path& dir) {
    std::error_code error;
    // An existing directory keeps whatever mode it has. Only a newly made one is set to 0750, and
    // only its last component, since permissions() is applied to dir alone.
    if (fs::exists(dir, error)) return {};
    fs::create_directories(dir, error);
    if (error) return fail("cannot create " + dir.string() + ": " + error.message());
    fs::permissions(dir, DIR_MODE, fs::perm_options::replace, error);
    if (error) return fail("cannot set the mode of " + dir.string() + ": " + error.message());
    return {};
}

// A plain signed decimal: an optional sign and one or more digits, in 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Rejects an empty remainder and any non-digit, so "+", "-" and "12 " give nothing. A digit
    // string too big for 64 bits then fails in from_chars with result_out_of_range.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // A negative magnitude may reach max + 1: "-9223372036854775808" gives
        // 9223372036854775808. That value maps straight to the minimum because negating it as
        // int64 would overflow; one more fails.
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Stores the line's time, less the resend window, as the program's position, and lowers
// refresh_tailing; `positions` is the program's record as loaded under the file's lock.
void store_line_time(const fs::path& dir, std::string_view program_id, LogPositions positions,
                     std::string_view line_time) {
    auto instant = rfc3339::parse_instant(line_time);
    if (!instant) {
        log::debug(TARGET, "Failed to parse log timestamp: {}", log::escaped(line_time));
        return;
    }
    // For example, a line at 12:00:30Z is stored as 11:59:30Z, written as microseconds since the
    // epoch.
    instant->seconds -= RESEND_WINDOW;
    positions.last_position[std::string(program_id)] = {std::to_string(instant->microseconds_since_epoch())};
    positions.refresh_tailing = false;
    // A failed save_behind here can only mean an invalid program ID; a failed disk write is logged
    // later by the writer.
    if (auto saved = positions.save_behind(dir, program_id); !saved) {
        log::debug(TARGET, "Error saving log positions for program {}: {}", log::escaped(program_id),
                   log::escaped(saved.error()));
    }
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_log_positions(const fs::path& dir, std::string_view program_id) {
    // A function-local static gives one registry for the process, built on first use. Each file's
    // mutex lives as long as the registry, so the returned lock never dangles.
    static PerPositionFile<std::recursive_mutex> locks;
    return std::unique_lock(locks.of(dir, program_id));
}

Result<LogPositions> LogPositions::load(const fs::path& dir, std::string_view program_id) {
    auto path = file_of(dir, program_id);
    if (!path) return fail(std::move(path).error());
    // The lock is recursive, so update_log_position and advance_log_position can call load while
    // already holding it.
    auto lock = lock_log_positions(dir, program_id);

    // A record on its way to the disk is newer than the file.
    if (auto pending = position_writer().pending(dir, program_id)) return std::move(*pending);
    std::error_code status_error;
    if (!fs::exists(*path, status_error)) {
        LogPositions fresh;
        // The fresh record is queued for writing and returned before it reaches the disk; a later
        // load then finds it pending.
        if (auto saved = fresh.save_behind(dir, program_id); !saved) return fail(std::move(saved).error());
        return fresh;
    }
    auto content = read_whole(*path);
    if (!content) return fail(std::move(content).error());
    // Bad JSON or a missing required field fails the load with the path prefixed, and the file is
    // left as it is.
    auto positions = json::read<LogPositions>(*content);
    if (!positions) return fail(path->string() + ": " + positions.error());
    return std::move(positions).value();
}

Result<void> LogPositions::save(const fs::path& dir, std::string_view program_id) const {
    if (auto path = file_of(dir, program_id); !path) return fail(std::move(path).error());
    // Written now, these are also newer than a record still waiting or being written.
    position_writer().replace_pending(dir, program_id, *this);
    return write_log_positions(dir, program_id, *this);
}

Result<void> write_log_positions(const fs::path& dir, std::string_view program_id, const LogPositions& positions) {
    auto path = file_of(dir, program_id);
    if (!path) return fail(std::move(path).error());

    if (auto made = ensure_directory(dir); !made) return made;
    std::string content;
    try {
        content = json::write_ordered(positions).dump();
    } catch (const nlohmann::json::exception& e) {
        // Only a text that is not UTF-8 (a program ID from outside) gets here.
        return fail("cannot write the log positions of " + path->string() + " as JSON: " + e.what());
    }
    // Flushed before and after the rename: after a power cut the file holds the old
    // position or the new one, never nothing (which would resend the whole log).
    return platform::replace_file(*path, content, FILE_MODE);
}

Result<void> LogPositions::save_behind(const fs::path& dir, std::string_view program_id) const {
    if (auto path = file_of(dir, program_id); !path) return fail(std::move(path).error());
    position_writer().save(dir, program_id, *this);
    return {};
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
    auto entry = last_position.find(std::string(program_id));
    if (entry == last_position.end()) return std::nullopt;
    return entry->second.timestamp;
}

void update_log_position(const fs::path& dir, std::string_view program_id, std::string_view line_time) {
    auto lock = lock_log_positions(dir, program_id);
    auto loaded = LogPositions::load(dir, program_id);
    // A load that fails, because the file is unreadable or malformed, falls back to an empty
    // record. The file is then rewritten holding only this program's position.
    store_line_time(dir, program_id, loaded ? std::move(loaded).value() : LogPositions(), line_time);
}

void advance_log_position(const fs::path& dir, std::string_view program_id, std::string_view line_time) {
    // Held across the read and the update, so that a keep-alive raising refresh_tailing in
    // between is not undone here.
    auto lock = lock_log_positions(dir, program_id);
    auto loaded = LogPositions::load(dir, program_id);
    // Only a loaded record can hold the store back; when the load fails, the position is stored as
    // in update_log_position.
    if (loaded && loaded->refresh_tailing) return;
    store_line_time(dir, program_id, loaded ? std::move(loaded).value() : LogPositions(), line_time);
}

bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position) {
    auto micros = parse_decimal(stored_position);
    if (!micros) return false;
    auto stored = rfc3339::Instant::from_microseconds(*micros);
    if (!stored) return false;
    auto line = rfc3339::parse_instant(line_time);
    if (!line) return false;
    // The comparison is strictly greater: a stored 1000000 and a line at 1970-01-01T00:00:01Z give
    // false.
    return *line > *stored;
}

}  // namespace tolvik::parts::cc::program_logs
