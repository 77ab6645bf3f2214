// Positional-or-keyword argument parsing for METH_FASTCALL | METH_KEYWORDS
// functions, with call-shape errors worded as CPython words them for its own
// functions, and the "while processing '{}'" note on conversion failures.
#pragma once

#include "module/error.hpp"
#include "module/py_ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <new>
#include <stdexcept>

namespace kelm::py {

struct Signature {
    const char* function;                        // e.g. "encode_series"
    std::initializer_list<const char*> params;   // parameter names in order
    std::size_t n_required;                      // leading required parameters
};

inline constexpr std::size_t MAX_PARAMS = 16;

// Borrowed argument objects by parameter position; absent optionals are null.
class Args {
public:
    // False with TypeError set on a bad call shape.
    bool parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    PyObject* operator[](std::size_t i) const { return slots_[i]; }

    // Converts parameter i with `convert(PyObject*, T&)`; on failure the
    // exception keeps its class and message and gains the parameter note.
    template <class T, class F>
    bool convert(std::size_t i, T& out, F convert_fn) {
        if (convert_fn(slots_[i], out)) return true;
        add_parameter_note(i);
        return false;
    }
    void add_parameter_note(std::size_t i) const;

private:
    const Signature* signature_ = nullptr;
    PyObject* slots_[MAX_PARAMS] = {};
};

// Attaches "while processing '{name}'" to the pending exception (skipped
// silently where exceptions have no add_note).
void add_note(const char* name);

// Raises a core error as its Python exception; returns null for `return raise(e);`.
PyObject* raise(const Error& error);

// Runs an entry body, turning any escaping C++ exception into a Python one so
// that an unexpected fault never terminates the host.
template <class F>
PyObject* guarded(F body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "internal error in kelm_rs: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error in kelm_rs");
    }
    return nullptr;
}

}  // namespace kelm::py
