// Positional-or-keyword argument parsing for METH_FASTCALL | METH_KEYWORDS
// functions, with call-shape errors worded as CPython words them for its own
// functions, and the "while processing '{}'" note on conversion failures.
#pragma once

#include "base/error.hpp"
#include "module/py_ref.hpp"
#include "module/signals.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace kelm::py {

inline constexpr std::size_t MAX_PARAMS = 16;

// A function's parameter names and how many of them (the leading ones) are
// required. The count N is part of the type, deduced from the braced name list.
template <std::size_t N>
struct Signature {
    static_assert(N >= 1 && N <= MAX_PARAMS, "Args holds at most MAX_PARAMS parameters");
    const char* function;  // e.g. "encode_series"
    const char* params[N];  // parameter names in order
    std::size_t n_required;  // leading required parameters (at most N)
};

// The position of a parameter enumerator (for Signature::n_required).
template <class P>
constexpr std::size_t position(P p) {
    return static_cast<std::size_t>(p);
}

// The call-shape check behind Args::parse: fills slots[0..n_params) with the
// borrowed argument objects (null for absent optionals). False with TypeError
// set on a bad call shape.
bool parse_call(const char* function, const char* const* names, std::size_t n_params, std::size_t n_required,
                PyObject** slots, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Attaches "while processing '{name}'" to the pending exception (skipped
// silently where exceptions have no add_note).
void add_note(const char* name);

// Borrowed argument objects of one call, by parameter. P is an enum class
// naming the parameters in order, its last enumerator COUNT: a position is
// always a named enumerator, checked against the slot count at compile time,
// and a signature with another number of names than P does not compile.
template <class P>
class Args {
public:
    static constexpr std::size_t N = static_cast<std::size_t>(P::COUNT);
    static_assert(N >= 1 && N <= MAX_PARAMS, "Args holds 1 to MAX_PARAMS parameters");

    // False with TypeError set on a bad call shape.
    bool parse(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        names_ = signature.params;
        return parse_call(signature.function, signature.params, N, signature.n_required, slots_, args, nargs,
                          kwnames);
    }

    // The argument object of parameter I (null when an optional was not given).
    template <P I>
    PyObject* get() const {
        return slots_[slot<I>()];
    }

    // Converts parameter I with `convert(PyObject*, T&)`; on failure the
    // exception keeps its class and message and gains the parameter note.
    template <P I, class T, class F>
    bool convert(T& out, F convert_fn) {
        if (convert_fn(slots_[slot<I>()], out)) return true;
        add_note(names_[slot<I>()]);
        return false;
    }

private:
    template <P I>
    static constexpr std::size_t slot() {
        static_assert(static_cast<std::size_t>(I) < N, "not a parameter of this signature");
        return static_cast<std::size_t>(I);
    }

    const char* const* names_ = nullptr;
    PyObject* slots_[N] = {};
};

// Raises a core error as its Python exception; returns null for `return raise(e);`.
// An Interrupted error raises nothing new when a signal stopped the call (its
// exception is raised when the entry returns, SignalCheck) or an exception is
// pending; otherwise it raises KeyboardInterrupt.
PyObject* raise(const Error& error);

// Runs an entry body, turning any escaping C++ exception into a Python one so
// that an unexpected fault never terminates the host. The body's poll points
// answer pending signals (SignalCheck).
template <class F>
PyObject* guarded(F body) noexcept {
    try {
        SignalCheck signals;
        return signals.finish(body());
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
