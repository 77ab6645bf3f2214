// Positional-or-keyword argument parsing for METH_FASTCALL | METH_KEYWORDS
// functions, with call-shape errors worded as CPython words them for its own
// functions, and the "while processing '{}'" note on conversion failures.
#pragma once

#include "base/error.hpp"
#include "module/py_ref.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace kelm::py {

inline constexpr std::size_t MAX_PARAMS = 16;

// A function's parameters. The count N is part of the type (deduced from the
// braced name list), so a signature with more parameters than Args has slots
// does not compile.
template <std::size_t N>
struct Signature {
    static_assert(N >= 1 && N <= MAX_PARAMS, "Args holds at most MAX_PARAMS parameters");
    const char* function;  // e.g. "encode_series"
    const char* params[N];  // parameter names in order
    std::size_t n_required;  // leading required parameters (at most N)
};

// Borrowed argument objects by parameter position; absent optionals are null.
class Args {
public:
    // False with TypeError set on a bad call shape.
    template <std::size_t N>
    bool parse(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return parse(signature.function, signature.params, N, signature.n_required, args, nargs, kwnames);
    }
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
    // n_params <= MAX_PARAMS: Signature checks it when it is compiled.
    bool parse(const char* function, const char* const* names, std::size_t n_params, std::size_t n_required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    const char* const* names_ = nullptr;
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
