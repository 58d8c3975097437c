#pragma once
// The text of a rewritten configuration file, and the check that it reads back as loaded.

#include "platform/result.hpp"

#include <yaml-cpp/yaml.h>

#include <string>

namespace tolvik::parts::config {

// The text that the rewrite writes for a loaded tree with "device_name" set to the name,
// made to read back with every other key and value as they were read, byte for byte. Fails
// for a tree that no text reads back as: a tag of characters that no tag is written with, a
// top level that holds itself.
Result<std::string> write_config(const YAML::Node& root, const std::string& device_name);

// Whether `text` reads back as `root` with "device_name" set to `device_name`: every other
// entry in order, each scalar with its bytes and its tag as written, each shared node shared
// again.
bool reads_back(const YAML::Node& root, const std::string& text, const std::string& device_name);

}  // namespace tolvik::parts::config
