// Move-only owners for Python references and buffer views. Every path,
// error paths included, releases exactly once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <new>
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

// Owns one acquired Py_buffer view. The Py_buffer lives in a heap block of
// its own that never moves: exporters may point the view's shape and strides
// into the struct itself (bytes, bytearray and mmap do), so a copied struct
// would keep pointers into the old storage. Moving the owner moves only the
// block's pointer.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&& other) noexcept = default;
    BufferView& operator=(BufferView&& other) noexcept {
        if (this != &other) {
            reset();
            view_ = std::move(other.view_);
        }
        return *this;
    }
    ~BufferView() { reset(); }

    // Requests a read-only view with strides and format; false with the
    // exporter's error set on failure (a MemoryError when no block can be had).
    bool acquire(PyObject* object) {
        reset();
        auto view = std::unique_ptr<Py_buffer>(new (std::nothrow) Py_buffer{});
        if (!view) {
            PyErr_NoMemory();
            return false;
        }
        if (PyObject_GetBuffer(object, view.get(), PyBUF_FULL_RO) != 0) return false;
        view_ = std::move(view);
        return true;
    }
    void reset() {
        if (view_) {
            PyBuffer_Release(view_.get());
            view_.reset();
        }
    }
    bool held() const { return view_ != nullptr; }
    // Only while held().
    const Py_buffer& view() const { return *view_; }
    Py_buffer& view() { return *view_; }

private:
    std::unique_ptr<Py_buffer> view_;
};

}  // namespace kelm::py
