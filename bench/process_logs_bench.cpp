// The per-line cost of a log tail: decoding, the resume-point check, building the frame
// and the position file's read and rewrite, as a busy program makes a tail pay it.
//
// Run: build/bench/process_logs_bench. The "CPU/10k lines" counter is CPU seconds per
// 10 000 lines; "lines/s" is the rate one tail can take lines at.

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tail.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace program_logs = tolvik::parts::cc::program_logs;

struct PositionsDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("brenvik-bench-{}", ::getpid());
    ~PositionsDir() { std::filesystem::remove_all(path); }
};

// refresh_tailing false: every line also rewrites the position file (the usual case);
// true: the file is only read.
void BM_process_logs(benchmark::State& state) {
    PositionsDir dir;
    program_logs::TailSettings settings;
    settings.log_positions_dir = dir.path;
    const std::string program_id = "bench-program";
    program_logs::LogPositions positions;
    positions.refresh_tailing = state.range(0) != 0;
    if (!positions.save(dir.path, program_id)) state.SkipWithError("cannot write the position file");
    const std::optional<std::string> resume_point = "1700000000000000";

    program_logs::LogBatch batch;
    std::int64_t line = 0;
    for (auto _ : state) {
        auto payload = fmt::format("2030-01-01T00:00:{:02}.{:09}Z line {} of a busy program's output\n",
                                   line % 60, line, line);
        if (program_logs::process_logs(payload, resume_point, program_id, batch, settings)) batch.frames.clear();
        if (batch.frames.size() >= program_logs::BATCH_SIZE) batch.frames.clear();
        ++line;
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["CPU/10k lines"] = benchmark::Counter(static_cast<double>(state.iterations()) / 10'000.0,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_process_logs)->Arg(0)->Arg(1)->ArgName("refresh_tailing")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
