#pragma once
// One loaded copy of the configuration file. Nearly every operation loads its own copy
// just before it needs it, so a change to the file takes effect at the next use.

#include "platform/result.hpp"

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
    // Loads the file at start-up: a file that is missing, unreadable or not one YAML document
    // ends the process with "ZQV-E10007".
    explicit AgentConfig(std::filesystem::path file = default_file());

    // Loads the file for one operation once the agent runs. A missing file or one that is not
    // one YAML document still ends the process ("ZQV-E10007"); a file that cannot be read for
    // another cause (no descriptor or memory free, an I/O error, no permission) fails only
    // this load, with a text that names the cause.
    static Result<AgentConfig> load(std::filesystem::path file = default_file());

    // The agent's ID and secret; a missing key ends the process ("ZQV-E10008", "ZQV-E10009").
    std::string get_agent_id() const;
    std::string get_agent_secret() const;

    // A key's value as text: scalars as written, absent for null, a list or a mapping.
    std::optional<std::string> get_text(const std::string& key) const;

    // Rewrites the file from this copy with "device_name" set; a reader never sees it half
    // written, and a text that would not read back with every other key and value as loaded
    // ends the process ("ZQV-E10007") with the file untouched. This copy stays as it was loaded.
    void set_device_name(const std::string& name) const;

    static std::filesystem::path default_file();

private:
    AgentConfig(std::filesystem::path file, YAML::Node root) : file_(std::move(file)), root_(std::move(root)) {}

    std::filesystem::path file_;
    YAML::Node root_;
};

}  // namespace tolvik::parts::config
