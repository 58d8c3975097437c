#pragma once
// Every record the agent reads or writes as JSON is declared once, as a specialisation of
// Record<T> that names the record and lists its fields:
//
//   template <> struct tolvik::json::Record<DeviceProgram> {
//       static constexpr std::string_view name = "DeviceProgram";
//       static constexpr auto fields = std::make_tuple(
//           tolvik::json::required("id", &DeviceProgram::id),
//           tolvik::json::optional("hardRealtime", &DeviceProgram::hard_realtime));
//   };
//
// Reading is lenient about keys a record does not declare and strict about everything
// else: a missing required key, a declared key given twice, or a value of another JSON
// type makes the whole record unreadable. A record may also be written as a JSON array
// of all its values in declaration order. Error texts name the record as "struct X".

#include "platform/json_value.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvik::json {

template <class T>
struct Record;

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    bool required;
};

// A key the record must have (a std::optional member may still be absent: it stays empty).
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
    return {key, member, true};
}

// A key the record may lack; when absent the member keeps its default.
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
    return {key, member, false};
}

namespace detail {

std::string invalid_type(const Value& value, std::string_view expected);
std::string invalid_integer(const Value& value, std::intmax_t min, std::uintmax_t max);
std::string invalid_length(std::size_t length, std::string_view record, std::size_t expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

template <class T>
concept Declared = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How one C++ type is read from and written as JSON.
template <class T>
struct Codec;

template <class Json>
Json from_value(const Value& value) {
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
        return to_nlohmann_ordered(value);
    } else {
        return to_nlohmann(value);
    }
}

template <>
struct Codec<std::string> {
    static Result<void> read(const Value& value, std::string& out) {
        if (!value.is_string()) return fail(invalid_type(value, "a string"));
        out = value.as_string();
        return {};
    }
    template <class Json>
    static Json write(const std::string& value) {
        return value;
    }
};

template <>
struct Codec<bool> {
    static Result<void> read(const Value& value, bool& out) {
        if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
        out = value.as_boolean();
        return {};
    }
    template <class Json>
    static Json write(bool value) {
        return value;
    }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
    static Result<void> read(const Value& value, T& out) {
        using Limits = std::numeric_limits<T>;
        if (!value.is_integer()) return fail(invalid_type(value, "an integer"));
        auto n = value.integer_as<T>();
        if (!n) return fail(invalid_integer(value, Limits::min(), Limits::max()));
        out = *n;
        return {};
    }
    template <class Json>
    static Json write(T value) {
        return value;
    }
};

template <>
struct Codec<Value> {
    static Result<void> read(const Value& value, Value& out) {
        out = value;
        return {};
    }
    template <class Json>
    static Json write(const Value& value) {
        return from_value<Json>(value);
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<void> read(const Value& value, std::optional<T>& out) {
        if (value.is_null()) {
            out.reset();
            return {};
        }
        T item{};
        if (auto r = Codec<T>::read(value, item); !r) return r;
        out = std::move(item);
        return {};
    }
    template <class Json>
    static Json write(const std::optional<T>& value) {
        if (!value) return nullptr;
        return Codec<T>::template write<Json>(*value);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<void> read(const Value& value, std::vector<T>& out) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        out.clear();
        out.reserve(value.as_array().size());
        for (const auto& element : value.as_array()) {
            T item{};
            if (auto r = Codec<T>::read(element, item); !r) return r;
            out.push_back(std::move(item));
        }
        return {};
    }
    template <class Json>
    static Json write(const std::vector<T>& value) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(Codec<T>::template write<Json>(item));
        return out;
    }
};

// A map has no declared keys: of a key given twice, the last one counts.
template <class T>
struct Codec<std::map<std::string, T>> {
    static Result<void> read(const Value& value, std::map<std::string, T>& out) {
        if (!value.is_object()) return fail(invalid_type(value, "a map"));
        out.clear();
        for (const auto& member : value.as_object()) {
            T item{};
            if (auto r = Codec<T>::read(member.value, item); !r) return r;
            out.insert_or_assign(member.key, std::move(item));
        }
        return {};
    }
    template <class Json>
    static Json write(const std::map<std::string, T>& value) {
        Json out = Json::object();
        for (const auto& [key, item] : value) out[key] = Codec<T>::template write<Json>(item);
        return out;
    }
};

template <Declared T>
struct Codec<T> {
    using Fields = std::remove_cvref_t<decltype(Record<T>::fields)>;
    static constexpr std::size_t count = std::tuple_size_v<Fields>;
    using Indices = std::make_index_sequence<count>;

    static std::string expected() { return "struct " + std::string(Record<T>::name); }

    template <std::size_t I>
    static Result<void> read_field(const Value& value, T& out) {
        const auto& field = std::get<I>(Record<T>::fields);
        using Member = std::remove_cvref_t<decltype(out.*field.member)>;
        return Codec<Member>::read(value, out.*field.member);
    }

    static Result<void> read(const Value& value, T& out) {
        if (value.is_object()) return read_object(value, out, Indices{});
        if (value.is_array()) return read_array(value, out, Indices{});
        return fail(invalid_type(value, expected()));
    }

    template <std::size_t... I>
    static Result<void> read_array(const Value& value, T& out, std::index_sequence<I...>) {
        const auto& items = value.as_array();
        if (items.size() != count) return fail(invalid_length(items.size(), expected(), count));
        Result<void> result;
        ((result = read_field<I>(items[I], out)) && ...);
        return result;
    }

    template <std::size_t... I>
    static Result<void> read_object(const Value& value, T& out, std::index_sequence<I...>) {
        std::array<bool, count> seen{};
        for (const auto& member : value.as_object()) {
            Result<void> result;
            auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
                if (std::get<J>(Record<T>::fields).key != member.key) return false;
                if (seen[J]) {
                    result = fail(duplicate_field(member.key));
                } else {
                    seen[J] = true;
                    result = read_field<J>(member.value, out);
                }
                return true;
            };
            (take(std::integral_constant<std::size_t, I>{}) || ...);
            if (!result) return result;
        }
        Result<void> result;
        auto check = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
            const auto& field = std::get<J>(Record<T>::fields);
            using Member = std::remove_cvref_t<decltype(out.*field.member)>;
            if (seen[J] || !field.required || IsOptional<Member>::value) return true;
            result = fail(missing_field(field.key));
            return false;
        };
        (check(std::integral_constant<std::size_t, I>{}) && ...);
        return result;
    }

    template <class Json>
    static Json write(const T& value) {
        Json out = Json::object();
        std::apply(
            [&](const auto&... field) {
                ((out[std::string(field.key)] = Codec<std::remove_cvref_t<decltype(value.*field.member)>>::
                      template write<Json>(value.*field.member)),
                 ...);
            },
            Record<T>::fields);
        return out;
    }
};

}  // namespace detail

// T from a part of a tree that parse() made (or from a whole one).
template <class T>
Result<T> read(const Value& value) {
    T out{};
    if (auto r = detail::Codec<T>::read(value, out); !r) return fail(std::move(r).error());
    return out;
}

// T from text that holds exactly one JSON value.
template <class T>
Result<T> read(std::string_view text) {
    auto value = parse(text);
    if (!value) return fail(std::move(value).error());
    return read<T>(*value);
}

// Objects with their keys sorted; an empty optional is written as null.
template <class T>
nlohmann::json write(const T& value) {
    return detail::Codec<T>::template write<nlohmann::json>(value);
}

// The same, with the keys of every record in their declaration order.
template <class T>
nlohmann::ordered_json write_ordered(const T& value) {
    return detail::Codec<T>::template write<nlohmann::ordered_json>(value);
}

}  // namespace tolvik::json
