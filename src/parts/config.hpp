#pragma once
// One loaded copy of the configuration file. Nearly every operation loads its own copy
// just before it needs it, so a change to the file takes effect at the next use.

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvik::parts::config {

// The loader's reading of a file's text: its top-level mapping (empty for an empty text or a
// top level that is no mapping), or nothing for a text that is not one YAML document, which
// the loader refuses.
std::optional<YAML::Node> parse_config(const std::string& content);

class AgentConfig {
public:
    // Loads the file; a file that is missing, unreadable or not one YAML document ends the
    // process with "ZQV-E10007".
    explicit AgentConfig(std::filesystem::path file = default_file());

    // The agent's ID and secret; a missing key ends the process ("ZQV-E10008", "ZQV-E10009").
    std::string get_agent_id() const;
    std::string get_agent_secret() const;

    // A key's value as text: scalars as written, absent for null, a list or a mapping.
    std::optional<std::string> get_text(const std::string& key) const;

    // Rewrites the file from this copy with "device_name" set; a reader never sees it half
    // written. This copy stays as it was loaded.
    void set_device_name(const std::string& name) const;

    static std::filesystem::path default_file();

private:
    std::filesystem::path file_;
    YAML::Node root_;
};

}  // namespace tolvik::parts::config
