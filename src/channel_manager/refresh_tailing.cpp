/*
 * Sets one program's refresh_tailing flag in its stored log positions while holding that program's
 * positions lock.
 */
#include "channel_manager/refresh_tailing.hpp"

#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/log.hpp"

namespace tolvik::channel_manager::manager {

namespace program_logs = parts::cc::program_logs;

void set_refresh_tailing(const std::filesystem::path& dir, std::string_view program_id, bool value) {
    // Held until the function returns, so the load, the change and the save all happen under one
    // lock.
    auto lock = program_logs::lock_log_positions(dir, program_id);
    auto positions = program_logs::LogPositions::load(dir, program_id);
    // An unreadable record is replaced by default positions that carry just this flag.
    program_logs::LogPositions updated = positions ? std::move(*positions) : program_logs::LogPositions{};
    updated.refresh_tailing = value;
    if (auto saved = updated.save_behind(dir, program_id); !saved) {
        log::debug("tolvik::channel_manager::manager", "Error saving log positions for program {}: {}",
                   log::escaped(program_id), log::escaped(saved.error()));
    }
}

}  // namespace tolvik::channel_manager::manager
