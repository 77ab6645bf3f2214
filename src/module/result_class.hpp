// Result classes: immutable heap types created from type specs, named
// "builtins.X", not instantiable, not subclassable, without instance dict,
// whose read-only properties build fresh Python values from owned native data.
//
// A class is a static ResultClass holding a table of getters; an instance
// owns one heap-allocated native value.
#pragma once

#include "module/py_ref.hpp"

#include <span>
#include <utility>
#include <vector>

namespace kelm::py {

struct Getter {
    const char* name;
    PyObject* (*get)(const void* value);  // new reference, or null with an error set
};

// Adapts `PyObject* f(const T&)` to a Getter function.
template <class T, PyObject* (*F)(const T&)>
PyObject* getter(const void* value) {
    return F(*static_cast<const T*>(value));
}

struct ClassSpec {
    const char* qualified_name;  // "builtins.X"
    const char* doc;
    std::span<const Getter> getters;
    void (*destroy)(void* value);
    PyMethodDef* methods = nullptr;  // null-terminated, or null
    lenfunc length = nullptr;
};

class ResultClass {
public:
    explicit ResultClass(ClassSpec spec) : spec_(spec) {}
    ResultClass(const ResultClass&) = delete;
    ResultClass& operator=(const ResultClass&) = delete;

    // The type object, created on first use (interpreter lock held) and kept
    // for the life of the process; null with an error set if creation failed.
    PyTypeObject* type();
    bool is_instance(PyObject* object) const;
    // Takes ownership of `value`: wraps it, or destroys it when wrapping fails.
    PyObject* wrap_owned(void* value);
    const char* short_name() const;

    static const void* value_of(PyObject* object);

private:
    ClassSpec spec_;
    PyTypeObject* type_ = nullptr;
    std::vector<PyGetSetDef> getset_;
};

template <class T>
PyObject* wrap(ResultClass& cls, T&& value) {
    using V = std::remove_cvref_t<T>;
    return cls.wrap_owned(new V(std::forward<T>(value)));
}

template <class T>
void destroy_as(void* value) {
    delete static_cast<T*>(value);
}

}  // namespace kelm::py
