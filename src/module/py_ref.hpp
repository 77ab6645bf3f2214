// Move-only owners for Python references and buffer views. Every path,
// error paths included, releases exactly once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kelm::py {

// Owns one strong reference (or nothing).
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null, e.g. after a failed call).
    static Ref steal(PyObject* object) { return Ref(object); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller (e.g. as a function's return value).
    PyObject* release() { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Owns one acquired Py_buffer view.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    BufferView& operator=(BufferView&& other) noexcept {
        if (this != &other) {
            reset();
            view_ = other.view_;
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~BufferView() { reset(); }

    // Requests a read-only view with strides and format; false with the
    // exporter's error set on failure.
    bool acquire(PyObject* object) {
        reset();
        if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) != 0) return false;
        held_ = true;
        return true;
    }
    void reset() {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }
    bool held() const { return held_; }
    const Py_buffer& view() const { return view_; }
    Py_buffer& view() { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace kelm::py
