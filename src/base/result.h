#pragma once
// Result<T>: a value or an error text. Every fallible piece of work in the core
// returns one; nothing throws across a command boundary.
//
//   Result<int> f() { if (bad) return fail("Could not ..."); return 42; }
//   auto r = f(); if (!r) use(r.error()); else use(*r);

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillet {

struct Failure {
    std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const& { return std::get<1>(v_); }
    std::string&& error() && { return std::get<1>(std::move(v_)); }
    // Pass an error on to a caller with another value type.
    Failure failure() const { return Failure{error()}; }

private:
    std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure f) : err_(std::move(f.text)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *err_; }
    Failure failure() const { return Failure{*err_}; }

private:
    std::optional<std::string> err_;
};

using Status = Result<void>;

}  // namespace quillet
