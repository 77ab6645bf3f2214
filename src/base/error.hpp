// Errors inside the core are values: a kind naming the Python exception class
// and a message that reaches Python unchanged. Only entry units raise them.
//
// Plain C++, no Python. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kelm {

enum class ErrorKind : std::uint8_t { Value, Type, Overflow, Buffer, Memory, Runtime };

struct Error {
    ErrorKind kind = ErrorKind::Value;
    std::string message;
};

inline Error value_error(std::string message) { return Error{ErrorKind::Value, std::move(message)}; }

// Either a T or an Error. Deliberately tiny: no monadic helpers, one way to
// propagate (check ok(), then take value() or error()).
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& value() const& { return *value_; }
    Error& error() { return error_; }
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

// A Result without a value, for steps that only succeed or fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    Error& error() { return error_; }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace kelm
