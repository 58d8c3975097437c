#include "parts/config_writer.hpp"

#include "parts/config.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace tolvik::parts::config {

namespace {

// The rewrite writes its YAML text itself: yaml-cpp's emitter decodes every quoted scalar as
// UTF-8 and writes U+FFFD for each byte that is not, so a key or value holding such bytes (text
// in Latin-1, a lone surrogate from a UTF-16 file) came back changed or under another key.
// yaml-cpp's reader takes such bytes as they are, so they are written as they are.

// A key longer than this is written after "? ": the reader takes a key before ":" only up
// to 1024 characters.
constexpr std::size_t LONGEST_SIMPLE_KEY = 1000;

// YAML's printable characters less the line breaks, the tab and the byte order mark: these
// stand in a scalar as they are.
bool printable(char32_t c) {
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

void write_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        const auto point = utf8::decode(text, i, length);
        if (!point) {
            out.append(text.substr(i, length));
            continue;
        }
        const char32_t c = *point;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (printable(c)) {
            out.append(text.substr(i, length));
        } else if (c <= 0xFF) {
            out += fmt::format("\\x{:02X}", static_cast<std::uint32_t>(c));
        } else if (c <= 0xFFFF) {
            out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        } else {
            out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(c));
        }
    }
    out += '"';
}

// Whether a plain scalar's text reads back as the same plain scalar where the writer puts it
// (block context, possibly at the start of a line). Stricter than YAML where that is simpler.
bool writes_plain(std::string_view text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
    if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) return false;
    if (text.front() == '-' && (text.size() == 1 || text[1] == ' ' || text[1] == '-')) return false;
    if (text.starts_with("...")) return false;
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        const auto point = utf8::decode(text, i, length);
        if (!point || !printable(*point)) return false;
    }
    return true;
}

// yaml-cpp tags a quoted (or block) scalar "!" and a plain one "?": a plain scalar stays plain
// where it can, so that 0123 or true still read as a number or a boolean, and any other
// scalar is written double-quoted. An explicit tag is written as it was read.
bool plain(const YAML::Node& scalar) { return scalar.Tag() == "?" && writes_plain(scalar.Scalar()); }

bool explicit_tag(const std::string& tag) { return !tag.empty() && tag != "?" && tag != "!"; }

// What a verbatim tag may hold for the reader: URI characters and %-escapes.
bool writable_tag(std::string_view tag) {
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const char c = tag[i];
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view("-#;/?:@&=+$,_.!~*'()[]").find(c) != std::string_view::npos) {
            continue;
        }
        if (c != '%' || i + 2 >= tag.size() || !std::isxdigit(static_cast<unsigned char>(tag[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(tag[i + 2]))) {
            return false;
        }
        i += 2;
    }
    return true;
}

// The nodes of a tree that it reaches more than once, through aliases (or a collection that
// holds itself). Each is written once, with an anchor, and as an alias after that, so that the
// text stays as small as the file that was read and a collection that holds itself ends.
class SharedNodes {
public:
    struct Node {
        YAML::Node node;
        int references = 0;
        int anchor = 0;  // 0: not written yet
    };

    explicit SharedNodes(const YAML::Node& root) { count(root); }

    Node& operator[](const YAML::Node& node) {
        auto& same_place = by_position_[node.Mark().pos];
        for (auto& seen : same_place) {
            if (seen.node.is(node)) return seen;
        }
        return same_place.emplace_back(Node{node});
    }

private:
    void count(const YAML::Node& node) {
        if (node.IsNull() || !node.IsDefined()) return;
        if (++(*this)[node].references > 1) return;
        if (node.IsSequence()) {
            for (const auto& item : node) count(item);
        } else if (node.IsMap()) {
            for (const auto& entry : node) {
                count(entry.first);
                count(entry.second);
            }
        }
    }

    std::unordered_map<int, std::deque<Node>> by_position_;
};

// Writes the configuration in block style, two spaces to a level: "device_name" first, so that
// the text starts with plain ASCII and the reader takes it as UTF-8 whatever the keys after it
// hold, then every other top-level entry in the order read.
class ConfigWriter {
public:
    explicit ConfigWriter(const YAML::Node& root) : root_(root), shared_(root) {}

    Result<std::string> write(const std::string& device_name) {
        if (shared_[root_].references > 1) return fail("the top level holds itself");
        out_ = "device_name: ";
        write_quoted(out_, device_name);
        out_ += '\n';
        for (const auto& entry : root_) {
            if (entry.first.IsScalar() && entry.first.Scalar() == "device_name") continue;
            auto written = this->entry(entry.first, entry.second, 0);
            if (!written) return fail(std::move(written).error());
        }
        return std::move(out_);
    }

private:
    Result<void> entry(const YAML::Node& key, const YAML::Node& value, int indent) {
        if (key.IsNull() || (key.IsScalar() && key.Tag().size() + scalar_text(key).size() <= LONGEST_SIMPLE_KEY)) {
            const std::size_t start = out_.size();
            if (auto written = inline_node(key); !written) return written;
            // An alias would take a ":" straight after it as part of its name.
            out_ += out_[start] == '*' ? " :" : ":";
            return after_indicator(value, indent, false);
        }
        out_ += '?';
        if (auto written = after_indicator(key, indent, true); !written) return written;
        out_.append(static_cast<std::size_t>(indent), ' ');
        out_ += ':';
        return after_indicator(value, indent, false);
    }

    static std::string scalar_text(const YAML::Node& scalar) {
        if (plain(scalar)) return scalar.Scalar();
        std::string quoted;
        write_quoted(quoted, scalar.Scalar());
        return quoted;
    }

    // A null or a scalar, with its anchor and tag; or the alias of one written before.
    Result<void> inline_node(const YAML::Node& node) {
        if (node.IsNull()) {
            out_ += '~';
            return {};
        }
        auto aliased = properties(node);
        if (!aliased) return fail(std::move(aliased).error());
        if (!*aliased) out_ += scalar_text(node);
        return {};
    }

    // Writes the anchor and tag of a node, each followed by a space; or its alias, and then
    // the node is written (true).
    Result<bool> properties(const YAML::Node& node) {
        auto& seen = shared_[node];
        if (seen.anchor != 0) {
            out_ += fmt::format("*a{}", seen.anchor);
            return true;
        }
        if (seen.references > 1) {
            seen.anchor = ++anchors_;
            out_ += fmt::format("&a{} ", seen.anchor);
        }
        const std::string& tag = node.Tag();
        if (explicit_tag(tag)) {
            if (!writable_tag(tag)) return fail("a tag holds characters that no tag can be written with");
            out_ += "!<" + tag + "> ";
        }
        return false;
    }

    // A node after an indicator ("-", "?", ":" or a key's ":"): a null, a scalar or an empty
    // collection on the same line, any other collection on the lines below, one level in; for
    // `compact` and a collection without anchor or tag, its first item or entry on this line.
    Result<void> after_indicator(const YAML::Node& node, int indent, bool compact) {
        out_ += ' ';
        if (!node.IsSequence() && !node.IsMap()) {
            auto written = inline_node(node);
            out_ += '\n';
            return written;
        }
        const std::size_t start = out_.size();
        auto properties = this->properties(node);
        if (!properties) return fail(std::move(properties).error());
        if (*properties || node.size() == 0) {
            if (!*properties) out_ += node.IsSequence() ? "[]" : "{}";
            out_ += '\n';
            return {};
        }
        if (out_.size() > start || !compact) {
            if (out_.back() == ' ') out_.pop_back();
            out_ += '\n';
            out_.append(static_cast<std::size_t>(indent + 2), ' ');
        }
        return collection(node, indent + 2);
    }

    // The items or entries of a collection, the first at the place written so far and the
    // others below it.
    Result<void> collection(const YAML::Node& node, int indent) {
        bool first = true;
        for (const auto& item : node) {
            if (!first) out_.append(static_cast<std::size_t>(indent), ' ');
            first = false;
            Result<void> written;
            if (node.IsSequence()) {
                out_ += '-';
                written = after_indicator(item, indent, true);
            } else {
                written = entry(item.first, item.second, indent);
            }
            if (!written) return written;
        }
        return {};
    }

    const YAML::Node& root_;
    SharedNodes shared_;
    int anchors_ = 0;
    std::string out_;
};

class ReadBack {
public:
    explicit ReadBack(const YAML::Node& root) : root_(root), shared_(root) {}

    bool matches(const std::string& text, const std::string& device_name) {
        auto back = parse_config(text);
        if (!back || back->size() == 0) return false;
        auto entries = back->begin();
        const YAML::Node name = entries->second;
        if (entries->first.Scalar() != "device_name" || !name.IsScalar() || name.Scalar() != device_name) return false;
        ++entries;
        for (const auto& entry : root_) {
            if (entry.first.IsScalar() && entry.first.Scalar() == "device_name") continue;
            if (entries == back->end() || !same(entry.first, entries->first) || !same(entry.second, entries->second)) {
                return false;
            }
            ++entries;
        }
        return entries == back->end();
    }

private:
    bool same(const YAML::Node& read, const YAML::Node& back) {
        if (read.Type() != back.Type()) return false;
        if (read.IsNull()) return true;
        auto& seen = shared_[read];
        if (seen.references > 1) {
            // The first visit pairs a shared node with its reading; later ones must meet that.
            const auto [paired, first] = pairs_.try_emplace(&seen, back);
            if (!first) return paired->second.is(back);
        }
        const std::string& tag = read.Tag();
        if (read.IsScalar()) {
            const std::string written_tag = explicit_tag(tag) ? tag : plain(read) ? "?" : "!";
            return read.Scalar() == back.Scalar() && back.Tag() == written_tag;
        }
        if (explicit_tag(tag) && back.Tag() != tag) return false;
        if (read.size() != back.size()) return false;
        auto other = back.begin();
        for (const auto& item : read) {
            const bool equal = read.IsSequence() ? same(item, *other)
                                                 : same(item.first, other->first) && same(item.second, other->second);
            if (!equal) return false;
            ++other;
        }
        return true;
    }

    const YAML::Node& root_;
    SharedNodes shared_;
    std::unordered_map<const SharedNodes::Node*, YAML::Node> pairs_;
};

}  // namespace

Result<std::string> write_config(const YAML::Node& root, const std::string& device_name) {
    return ConfigWriter(root).write(device_name);
}

bool reads_back(const YAML::Node& root, const std::string& text, const std::string& device_name) {
    return ReadBack(root).matches(text, device_name);
}

}  // namespace tolvik::parts::config
