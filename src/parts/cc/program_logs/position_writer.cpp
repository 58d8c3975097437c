/*
 * Writes position records behind their callers on the blocking pool, with at most one job running
 * at a time. save stores the newest record for each file key and queues the key. write_due copies
 * the record out under the mutex and writes it unlocked. It then drops the entry, or queues it
 * again if a newer record arrived meanwhile. pending and replace_pending let loads and direct
 * saves see and overwrite what is still queued.
 */
#include "parts/cc/program_logs/position_writer.hpp"

#include "platform/log.hpp"
#include "runtime/run_blocking.hpp"

#include <boost/asio/post.hpp>

namespace tolvik::parts::cc::program_logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolvik::parts::cc::program_logs";

}  // namespace

PositionWriter::PositionWriter(Write write, Run run) : write_(std::move(write)), run_(std::move(run)) {}

void PositionWriter::save(const fs::path& dir, std::string_view program_id, LogPositions positions) {
    auto key = position_file_key(dir, program_id);
    std::lock_guard lock(mutex_);
    auto [entry, fresh] = files_.try_emplace(key);
    File& file = entry->second;
    if (fresh) {
        file.dir = dir;
        file.program_id = std::string(program_id);
    }
    file.newest = std::move(positions);
    // The version tells write_due whether a newer record came while it wrote. If a save at version
    // 1 is being written and another save makes it 2, then after the write 2 ≠ 1 and the key is
    // queued again.
    ++file.version;
    // One being written comes due again once its write is over, if it is still behind.
    if (!file.waiting && !file.writing) {
        file.waiting = true;
        due_.push_back(std::move(key));
    }
    // running_ is lowered by write_due only after the queue is empty, so saves made while a job
    // runs join its queue instead of starting another.
    if (!running_) {
        running_ = true;
        run_([this] { write_due(); });
    }
}

void PositionWriter::replace_pending(const fs::path& dir, std::string_view program_id, const LogPositions& positions) {
    std::lock_guard lock(mutex_);
    auto file = files_.find(position_file_key(dir, program_id));
    // There is nothing to replace when no record is queued or being written.
    if (file == files_.end()) return;
    file->second.newest = positions;
    ++file->second.version;
}

std::optional<LogPositions> PositionWriter::pending(const fs::path& dir, std::string_view program_id) const {
    auto key = position_file_key(dir, program_id);
    std::lock_guard lock(mutex_);
    auto file = files_.find(key);
    if (file == files_.end()) return std::nullopt;
    return file->second.newest;
}

void PositionWriter::wait_until_written() const {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return !running_; });
}

void PositionWriter::write_due() {
    std::unique_lock lock(mutex_);
    while (!due_.empty()) {
        auto key = std::move(due_.front());
        due_.pop_front();
        File& file = files_.at(key);
        file.waiting = false;
        file.writing = true;
        const auto version = file.version;
        const auto dir = file.dir;
        const auto program_id = file.program_id;
        const auto record = file.newest;

        // Unlocked for the write, so save, pending and replace_pending do not wait on the disk.
        lock.unlock();
        auto written = write_(dir, program_id, record);
        if (!written) {
            log::debug(TARGET, "Error saving log positions for program {}: {}", log::escaped(program_id),
                       log::escaped(written.error()));
        }
        lock.lock();

        // `file` stays valid: only this job erases entries.
        file.writing = false;
        if (file.version == version) {
            files_.erase(key);
        } else {
            file.waiting = true;
            due_.push_back(std::move(key));
        }
    }
    running_ = false;
    written_.notify_all();
}

PositionWriter& position_writer() {
    // Never destroyed: a write may still be under way on the pool while the process ends.
    static auto* writer = new PositionWriter(
        [](const fs::path& dir, const std::string& program_id, const LogPositions& positions) {
            return write_log_positions(dir, program_id, positions);
        },
        [](std::function<void()> job) { boost::asio::post(runtime::blocking_pool(), std::move(job)); });
    return *writer;
}

}  // namespace tolvik::parts::cc::program_logs
