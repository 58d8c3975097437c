/*
 * Holds the JSON tree type's factories and lookup, turns text into that tree, and turns the tree
 * back into nlohmann's types. parse() runs nlohmann's SAX parser over a TreeBuilder, which appends
 * each value to the innermost open container, keeps members in input order with repeated keys
 * intact, and records only the first error. finish() then hands over either the tree or that
 * error. convert() and describe() walk a finished tree: the first for output, the second for the
 * error texts of record reading.
 */
#include "platform/json_value.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvik::json {

Value Value::boolean(bool value) {
    Value v;
    v.kind_ = Kind::Boolean;
    v.boolean_ = value;
    return v;
}

// Every non-negative value goes through the unsigned overload, so 5 built from an int64_t and 5
// built from a uint64_t give the same Value. Only values below zero set negative_ and keep
// signed_.
Value Value::integer(std::int64_t value) {
    if (value >= 0) return integer(static_cast<std::uint64_t>(value));
    Value v;
    v.kind_ = Kind::Integer;
    v.negative_ = true;
    v.signed_ = value;
    return v;
}

Value Value::integer(std::uint64_t value) {
    Value v;
    v.kind_ = Kind::Integer;
    v.unsigned_ = value;
    return v;
}

Value Value::floating(double value) {
    Value v;
    v.kind_ = Kind::Float;
    v.float_ = value;
    return v;
}

Value Value::string(std::string value) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(value);
    return v;
}

Value Value::array() { return array({}); }

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

Value Value::object() { return object({}); }

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

// A linear scan that returns the first member with that key, so when a key is repeated in the
// input the earliest one counts. It returns nullptr when no key matches.
const Value* Value::find(std::string_view key) const {
    for (const auto& member : members_) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

namespace {

// Builds the tree from nlohmann's SAX events; nlohmann's lexer does the syntax and UTF-8
// checks, this keeps what its own tree would throw away (repeated keys).
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return leaf(Value::null()); }
    bool boolean(bool value) { return leaf(Value::boolean(value)); }
    bool number_integer(number_integer_t value) { return leaf(Value::integer(std::int64_t{value})); }
    bool number_unsigned(number_unsigned_t value) { return leaf(Value::integer(std::uint64_t{value})); }
    bool number_float(number_float_t value, const string_t&) { return leaf(Value::floating(value)); }
    bool string(string_t& value) { return leaf(Value::string(std::move(value))); }
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    // The key waits here until add() moves it into the object member built for the value that
    // follows.
    bool key(string_t& key) {
        pending_key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
        std::string_view text = ex.what();
        if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
            text.remove_prefix(end + 2);
        }
        // The token it quotes may hold any bytes of the input (invalid UTF-8, parts of a
        // secret); the line and column say enough.
        std::string error(text);
        if (auto quote = error.find("; last read: '"); quote != error.npos) {
            auto rest = error.rfind("'; expected ");
            // Cuts from the quoted token up to and including its closing quote, keeping the text
            // from "; expected" on. When that tail is missing or lies before the token, everything
            // from the token to the end is removed.
            error.erase(quote, rest == error.npos || rest < quote ? error.npos : rest + 1 - quote);
        }
        return fail_with(std::move(error));
    }

    // Called once, after sax_parse. When an error was recorded, the partly built tree is dropped.
    Result<Value> finish() && {
        if (error_) return fail(std::move(*error_));
        return std::move(root_);
    }

private:
    bool fail_with(std::string error) {
        // Only the first error is kept, and returning false makes nlohmann stop the parse.
        if (!error_) error_ = std::move(error);
        return false;
    }

    // Only the innermost open container ever grows, so the pointers to its ancestors in
    // open_ stay valid.
    Value* add(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            parent.as_array().push_back(std::move(value));
            return &parent.as_array().back();
        }
        parent.as_object().push_back({std::move(pending_key_), std::move(value)});
        return &parent.as_object().back().value;
    }

    bool leaf(Value value) {
        add(std::move(value));
        return true;
    }

    bool open(Value container) {
        // open_ holds one pointer for each container not yet closed, so its size is the current
        // depth. The limit is checked before the container is added.
        if (open_.size() >= MAX_DEPTH) {
            return fail_with(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
        }
        open_.push_back(add(std::move(container)));
        return true;
    }

    bool close() {
        // Relies on nlohmann's syntax checks to pair every end with a start, so open_ is never
        // empty here.
        open_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string pending_key_;
    std::optional<std::string> error_;
};

template <class Json>
Json convert(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Boolean:
            return value.as_boolean();
        case Value::Kind::Integer:
            // Values that fit an int64_t are written signed; only those above its maximum fall
            // back to uint64_t.
            if (auto n = value.integer_as<std::int64_t>()) return *n;
            return *value.integer_as<std::uint64_t>();
        case Value::Kind::Float:
            return value.as_float();
        case Value::Kind::String:
            return value.as_string();
        case Value::Kind::Array: {
            Json out = Json::array();
            for (const auto& item : value.as_array()) out.push_back(convert<Json>(item));
            return out;
        }
        case Value::Kind::Object: {
            Json out = Json::object();
            // Assigning by key means a repeated key gives one entry, holding its last value.
            for (const auto& member : value.as_object()) out[member.key] = convert<Json>(member.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace

Result<Value> parse(std::string_view text) {
    // nlohmann would skip a byte-order mark, but it is not whitespace and not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark at line 1, column 1: expected a JSON value");
    TreeBuilder builder;
    // With strict set to true, any content after the value is an error, and with the last argument
    // false, comments are an error too. The parse's own return value goes unused because failures
    // are recorded in the builder.
    nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    return std::move(builder).finish();
}

nlohmann::json to_nlohmann(const Value& value) { return convert<nlohmann::json>(value); }

nlohmann::ordered_json to_nlohmann_ordered(const Value& value) { return convert<nlohmann::ordered_json>(value); }

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Boolean:
            return fmt::format("boolean `{}`", value.as_boolean());
        case Value::Kind::Integer:
            if (auto n = value.integer_as<std::int64_t>()) return fmt::format("integer `{}`", *n);
            return fmt::format("integer `{}`", *value.integer_as<std::uint64_t>());
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", value.as_float());
        case Value::Kind::String:
            // The string is dumped as quoted, escaped JSON, and invalid UTF-8 is replaced instead
            // of thrown on.
            return fmt::format("string {}", nlohmann::json(value.as_string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

}  // namespace tolvik::json
