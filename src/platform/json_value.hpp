#pragma once
// The JSON tree the record reader works on. Unlike nlohmann's tree it keeps every member
// of an object in the order written, duplicates included, so that a record read from any
// part of it can still refuse a declared key given twice.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvik::json {

class Value {
public:
    enum class Kind { Null, Boolean, Integer, Float, String, Array, Object };
    struct Member;

    Value() = default;
    static Value null();
    static Value boolean(bool value);
    static Value integer(std::int64_t value);
    static Value integer(std::uint64_t value);
    static Value floating(double value);
    static Value string(std::string value);
    // No default arguments, nor bodies that make a Value, while Member is incomplete:
    // clang instantiates them here.
    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_boolean() const { return kind_ == Kind::Boolean; }
    bool is_integer() const { return kind_ == Kind::Integer; }
    bool is_float() const { return kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Each accessor expects the matching kind.
    bool as_boolean() const { return boolean_; }
    double as_float() const { return float_; }
    const std::string& as_string() const { return string_; }
    const std::vector<Value>& as_array() const { return items_; }
    const std::vector<Member>& as_object() const { return members_; }
    std::vector<Value>& as_array() { return items_; }
    std::vector<Member>& as_object() { return members_; }

    // The integer when this is an integer that I can hold, otherwise nothing.
    template <class I>
    std::optional<I> integer_as() const {
        if (kind_ != Kind::Integer) return std::nullopt;
        if (negative_) {
            if (!std::in_range<I>(signed_)) return std::nullopt;
            return static_cast<I>(signed_);
        }
        if (!std::in_range<I>(unsigned_)) return std::nullopt;
        return static_cast<I>(unsigned_);
    }

    // The first member with this key, or nullptr (also when this is not an object).
    const Value* find(std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    // Integers below zero live in signed_, the others in unsigned_, so the whole range
    // of both 64-bit types survives.
    bool negative_ = false;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double float_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Value::Member {
    std::string key;
    Value value;
};

inline Value Value::null() { return Value(); }

// Deeper documents are refused rather than risk the stack on hostile input.
inline constexpr std::size_t MAX_DEPTH = 128;

// Exactly one JSON value with only whitespace around it, in valid UTF-8.
Result<Value> parse(std::string_view text);

// nlohmann keeps one member per key: of duplicates, the last one written wins.
nlohmann::json to_nlohmann(const Value& value);
nlohmann::ordered_json to_nlohmann_ordered(const Value& value);

// How an error text names a value: "null", "integer `5`", "string \"x\"", ...
std::string describe(const Value& value);

}  // namespace tolvik::json
