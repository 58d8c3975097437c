#pragma once
// One value per program's position file for the life of the process: its lock, what the
// process remembers of its lines. There are only ever a few programs, so entries stay.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvik::parts::cc::program_logs {

// The key of a program's file, the same for every spelling of its directory.
std::string position_file_key(const std::filesystem::path& dir, std::string_view program_id);

template <class Value>
class PerPositionFile {
public:
    // The file's value, made on first use; it stays where it is while the registry lives.
    Value& of(const std::filesystem::path& dir, std::string_view program_id) {
        auto key = position_file_key(dir, program_id);
        std::lock_guard lock(mutex_);
        return values_[std::move(key)];
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Value> values_;
};

}  // namespace tolvik::parts::cc::program_logs
