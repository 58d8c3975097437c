// The position-file reader, on a file of the input's bytes; what loads saves and loads
// back the same.
#include "parts/cc/program_logs/log_positions.hpp"
#include "support/temp_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace program_logs = tolvik::parts::cc::program_logs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = tolvik::fuzz::temp_dir();
    constexpr std::string_view program = "fuzzed";
    tolvik::fuzz::write_file(dir / "fuzzed.json", std::string_view(reinterpret_cast<const char*>(data), size));
    auto positions = program_logs::LogPositions::load(dir, program);
    // Input that does not load is an ordinary outcome; only positions that load must survive a
    // save and reload.
    if (!positions) return 0;
    // get_timestamp runs on the loaded positions before saving, and its result is not checked.
    positions->get_timestamp(program);
    if (!positions->save(dir, program)) std::abort();
    auto again = program_logs::LogPositions::load(dir, program);
    // The round trip is judged only by the number of last_position entries and the refresh_tailing
    // flag, not by the entries' contents.
    if (!again || again->last_position.size() != positions->last_position.size() ||
        again->refresh_tailing != positions->refresh_tailing) {
        std::abort();
    }
    return 0;
}
