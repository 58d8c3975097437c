/*
 * Carries either a value or an error, without exceptions. fail() wraps an error in Unexpected,
 * which converts to any Result whose error type can be built from it. Result<T> keeps value and
 * error in one variant. Result<void> keeps only an error plus a flag, so a default-constructed one
 * means success.
 */
#pragma once
// Errors are values until a caller decides what to do with them: a Result holds either
// the value of a successful operation or the error that stopped it.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvik {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

// A C string becomes Unexpected<std::string>, so fail("...") converts to any Result with a string
// error.
inline Unexpected<std::string> fail(const char* error) { return {std::string(error)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    // Construction by index keeps value and error apart even when T and E are the same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Unexpected<U> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Asking a failed Result for its value, or a successful one for its error, throws
    // std::bad_variant_access, as std::get does.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Unexpected<U> error) : error_(std::move(error.error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace tolvik
