// The per-line cost of a log tail forwarding a busy program's output: decoding, the
// resume-point check, building the frame, and the position file as the tail keeps it.
//   BM_forward_lines/per_batch:1  the position is stored once per batch hand-over (at most
//                                 every 100 lines or every second), as the tails do
//   BM_forward_lines/per_batch:0  the position file read and rewritten for every line, as
//                                 the tails used to: the reference the change is measured by
//
//   BM_position_write/flushed:1   one save of a position file as the agent makes it: the
//                                 temporary file and its directory flushed to the disk
//   BM_position_write/flushed:0   the same save renamed into place unflushed, as it was
//                                 before: the reference for the cost of surviving a power cut
//
// Run: build/bench/process_logs_bench (or bench/logs for the table rows). For the lines,
// "cpu_time" is CPU per line and "writes/100 lines" counts the write system calls the
// process made, per 100 lines; for the position writes, "real_time" is the wall time of one
// save (the flushes wait on the disk, not on the CPU).

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/position_writer.hpp"
#include "parts/cc/program_logs/tail.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace program_logs = tolvik::parts::cc::program_logs;

struct PositionsDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("brenvik-bench-{}", ::getpid());
    ~PositionsDir() { std::filesystem::remove_all(path); }
};

// Write system calls made by this process so far.
double write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return 0;
}

void BM_forward_lines(benchmark::State& state) {
    const bool per_batch = state.range(0) != 0;
    PositionsDir dir;
    program_logs::TailSettings settings;
    settings.log_positions_dir = dir.path;
    const std::string program_id = "bench-program";
    if (!program_logs::LogPositions().save(dir.path, program_id)) state.SkipWithError("cannot write the position file");
    const std::optional<std::string> resume_point = "1700000000000000";

    program_logs::LogBatch batch;
    std::int64_t line = 0;
    double writes_before = write_calls();
    for (auto _ : state) {
        auto payload = fmt::format("2030-01-01T00:00:{:02}.{:09}Z line {} of a busy program's output\n",
                                   line % 60, line, line);
        bool due = program_logs::process_logs(payload, resume_point, batch, settings);
        if (!per_batch && !batch.frames.empty()) {
            auto lock = program_logs::lock_log_positions(dir.path, program_id);
            auto positions = program_logs::LogPositions::load(dir.path, program_id);
            if (!positions || !positions->refresh_tailing) {
                program_logs::update_log_position(dir.path, program_id, batch.frames.back().line_time);
            }
        }
        // The channel took the batch.
        if (due || batch.frames.size() >= program_logs::BATCH_SIZE) {
            if (per_batch) program_logs::advance_log_position(dir.path, program_id, batch.frames.back().line_time);
            batch.frames.clear();
            batch.last_flush = std::chrono::steady_clock::now();
        }
        ++line;
    }
    // The saves written behind count too.
    program_logs::position_writer().wait_until_written();
    state.counters["writes/100 lines"] =
        (write_calls() - writes_before) * 100.0 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A position file saved as before: written under a temporary name and renamed over the old
// one, with no flush of the file or of its directory.
bool save_unflushed(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    bool written = ::fchmod(fd, 0640) == 0 && ::write(fd, content.data(), content.size()) ==
                                                  static_cast<ssize_t>(content.size());
    written = ::close(fd) == 0 && written;
    return written && ::rename(temporary.c_str(), file.c_str()) == 0;
}

void BM_position_write(benchmark::State& state) {
    const bool flushed = state.range(0) != 0;
    PositionsDir dir;
    const std::string program_id = "bench-program";
    program_logs::LogPositions positions;
    positions.last_position[program_id] = {"1893455944000000"};
    if (!positions.save(dir.path, program_id)) state.SkipWithError("cannot write the position file");
    const auto file = dir.path / (program_id + ".json");
    const std::string content = tolvik::json::write_ordered(positions).dump();
    for (auto _ : state) {
        bool saved = flushed ? positions.save(dir.path, program_id).ok() : save_unflushed(file, content);
        if (!saved) state.SkipWithError("cannot write the position file");
    }
}

}  // namespace

BENCHMARK(BM_position_write)->Arg(1)->Arg(0)->ArgName("flushed")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_forward_lines)->Arg(1)->Arg(0)->ArgName("per_batch")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
