// The configuration loader on the input's bytes, in process, so that the sanitizers and the
// coverage see it. A text the loader refuses (where the agent ends the process) stops there; a
// text it takes is loaded from a file, read, rewritten with a new device name and read back:
// every top-level key then keeps its value, byte for byte.
#include "parts/config.hpp"
#include "parts/config_writer.hpp"
#include "support/temp_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using tolvik::parts::config::AgentConfig;

const std::string NAME = "Fuzzed screen";

// Every top-level entry with a text key keeps its kind of value, and a scalar its text.
void expect_kept(const YAML::Node& read, const AgentConfig& config, const std::string& text) {
    auto back = tolvik::parts::config::parse_config(text);
    if (!back) std::abort();
    const YAML::Node& again = *back;
    for (const auto& entry : read) {
        if (!entry.first.IsScalar() || entry.first.Scalar() == "device_name") continue;
        const std::string& key = entry.first.Scalar();
        if (!again[key].IsDefined() || again[key].Type() != read[key].Type()) std::abort();
        if (again[key].IsScalar() && again[key].Scalar() != config.get_text(key)) std::abort();
    }
    if (!again["device_name"].IsScalar() || again["device_name"].Scalar() != NAME) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    auto root = tolvik::parts::config::parse_config(content);
    if (!root) return 0;
    // A tree that no text reads back as ends the agent at the rewrite, with the file untouched.
    auto text = tolvik::parts::config::write_config(*root, NAME);
    if (!text) return 0;

    auto file = tolvik::fuzz::temp_dir() / "default.yml";
    tolvik::fuzz::write_file(file, content);
    const AgentConfig config(file);
    for (const auto& entry : *root) {
        if (entry.first.IsScalar()) config.get_text(entry.first.Scalar());
    }
    expect_kept(*root, config, *text);

    config.set_device_name(NAME);
    const AgentConfig rewritten(file);
    for (const auto& entry : *root) {
        if (!entry.first.IsScalar() || entry.first.Scalar() == "device_name") continue;
        if (rewritten.get_text(entry.first.Scalar()) != config.get_text(entry.first.Scalar())) std::abort();
    }
    if (rewritten.get_text("device_name") != NAME) std::abort();
    return 0;
}
