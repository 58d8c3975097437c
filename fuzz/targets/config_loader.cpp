// The configuration loader on the input's bytes, in process, so that the sanitizers and the
// coverage see it. A text the loader refuses (where the agent ends the process) stops there; a
// text it takes is loaded from a file, read, rewritten with a new device name and read back.
#include "parts/config.hpp"
#include "support/temp_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    auto root = tolvik::parts::config::parse_config(content);
    if (!root) return 0;

    auto file = tolvik::fuzz::temp_dir() / "default.yml";
    tolvik::fuzz::write_file(file, content);
    const tolvik::parts::config::AgentConfig config(file);
    for (const auto& entry : *root) {
        if (entry.first.IsScalar()) config.get_text(entry.first.Scalar());
    }

    config.set_device_name("Fuzzed screen");
    const tolvik::parts::config::AgentConfig rewritten(file);
    if (rewritten.get_text("device_name") != "Fuzzed screen") std::abort();
    return 0;
}
