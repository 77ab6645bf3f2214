// Errors inside the core are values: a kind naming the Python exception class
// and a message that reaches Python unchanged. Only entry units raise them.
//
// Plain C++, no Python. Safe on any thread.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace kelm {

// Interrupted: the call stopped at a poll point (base/interrupt.hpp); the
// entry raises the exception the host recorded, not a message of ours.
enum class ErrorKind : std::uint8_t { Value, Type, Overflow, Buffer, Memory, Runtime, Interrupted };

struct Error {
    ErrorKind kind = ErrorKind::Value;
    std::string message;
};

inline Error value_error(std::string message) { return Error{ErrorKind::Value, std::move(message)}; }
// What an allocation that failed reports (MemoryError "out of memory").
inline Error out_of_memory() { return Error{ErrorKind::Memory, "out of memory"}; }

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

// Runs f(), which returns a Result or a Status, and turns an allocation
// failure into the out_of_memory() error. Code that may run on a worker
// thread goes through this: a worker has nowhere to send an exception.
template <class F>
auto catching_alloc(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}

}  // namespace kelm

// The one propagation step: returns the error of a failed Status (or Result)
// from the enclosing function, whose Result or Status takes it as it is.
#define KELM_RETURN_IF_ERROR(expr)                                        \
    do {                                                                  \
        if (auto&& kelm_checked_ = (expr); !kelm_checked_.ok())           \
            return std::move(kelm_checked_.error());                      \
    } while (false)
