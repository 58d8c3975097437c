#include "parts/config.hpp"

#include "parts/config_writer.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "platform/replace_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tolvik::parts::config {

using errors::ErrorCode;

namespace {

[[noreturn]] void fatal_config(std::string_view text) {
    errors::fatal_error(fmt::format("{} - {}", *errors::code(ErrorCode::MalformedOrMissingConfig), text));
}

// Why the file's bytes could not be had: `errno` of the step that failed.
struct ReadFailure {
    int error_number = 0;

    // Only these mean there is no file to read; a path that names no regular file is one.
    bool missing() const { return error_number == ENOENT || error_number == ENOTDIR; }
};

// Non-blocking, so that a FIFO in the file's place cannot hold the open.
Result<std::string, ReadFailure> read_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(ReadFailure{errno});
    struct stat info {};
    const bool stated = ::fstat(fd, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode)) {
        const ReadFailure failure{stated ? ENOENT : errno};
        ::close(fd);
        return fail(failure);
    }
    std::string content;
    std::array<char, 8192> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const ReadFailure failure{errno};
            ::close(fd);
            return fail(failure);
        }
        if (n == 0) break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Writes a complete new file beside the old one and moves it into place in one step; the
// file keeps its mode.
bool replace_file(const std::filesystem::path& file, const std::string& content) {
    struct stat old {};
    mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    return platform::replace_file(file, content, mode).ok();
}

// Takes the parser's events and keeps nothing: only whether a document came is wanted.
class IgnoreEvents : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Whether the text holds a second document. yaml-cpp finds an empty document after a stray
// "," again and again without moving on, so its LoadAll never returns on such a text; asking
// for the second document only is bounded, and such a text counts as more than one.
bool has_second_document(const std::string& content) {
    std::istringstream in(content);
    YAML::Parser parser(in);
    IgnoreEvents ignore;
    return parser.HandleNextDocument(ignore) && parser.HandleNextDocument(ignore);
}

}  // namespace

std::filesystem::path AgentConfig::default_file() { return std::filesystem::path(constants::CONFIG_FILE); }

std::optional<YAML::Node> parse_config(const std::string& content) {
    YAML::Node document;
    try {
        if (has_second_document(content)) return std::nullopt;
        document = YAML::Load(content);
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    // An empty file, or a top level that is not a mapping, is an empty configuration.
    return document.IsMap() ? document : YAML::Node(YAML::NodeType::Map);
}

namespace {

[[noreturn]] void fatal_missing_or_malformed() {
    errors::fatal_error(errors::message(ErrorCode::MalformedOrMissingConfig));
}

// The file's top-level tree, or why its bytes could not be had; a file that is missing or
// not one YAML document ends the process.
Result<YAML::Node, ReadFailure> load_root(const std::filesystem::path& file) {
    auto content = read_file(file);
    if (!content) {
        if (content.error().missing()) fatal_missing_or_malformed();
        return fail(content.error());
    }
    auto root = parse_config(*content);
    if (!root) fatal_missing_or_malformed();
    return std::move(*root);
}

}  // namespace

AgentConfig::AgentConfig(std::filesystem::path file) : file_(std::move(file)) {
    auto root = load_root(file_);
    if (!root) fatal_missing_or_malformed();
    root_ = std::move(*root);
}

Result<AgentConfig> AgentConfig::load(std::filesystem::path file) {
    auto root = load_root(file);
    if (!root) {
        return fail(fmt::format("Could not read the configuration file {}: {}", file.string(),
                                std::strerror(root.error().error_number)));
    }
    return AgentConfig(std::move(file), std::move(*root));
}

std::optional<std::string> AgentConfig::get_text(const std::string& key) const {
    const YAML::Node value = root_[key];
    if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
    return value.Scalar();
}

std::string AgentConfig::get_agent_id() const {
    auto id = get_text("agent_id");
    if (!id) errors::fatal_error(errors::message(ErrorCode::MissingAgentId));
    return *id;
}

std::string AgentConfig::get_agent_secret() const {
    auto secret = get_text("agent_secret");
    if (!secret) errors::fatal_error(errors::message(ErrorCode::MissingAgentSecret));
    return *secret;
}

void AgentConfig::set_device_name(const std::string& name) const {
    if (!root_.IsMap()) fatal_config("Could not deserialize config into map");
    // The text is read back before it replaces the file: a file that lost a value is never
    // written.
    auto text = write_config(root_, name);
    if (!text || !reads_back(root_, *text, name)) fatal_config("Could not serialize updated config");
    if (!replace_file(file_, *text)) fatal_config("Failed to write updated config to file");
}

}  // namespace tolvik::parts::config
