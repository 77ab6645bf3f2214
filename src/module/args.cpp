/*
 * Parses the arguments of a METH_FASTCALL | METH_KEYWORDS call into one borrowed slot per
 * parameter and reports bad call shapes as TypeErrors worded the way CPython words them. It also
 * attaches a "while processing" note to a pending exception and turns a core Error into its Python
 * exception. parse_call is used through Args::parse, add_note runs after a failed conversion, and
 * raise is the usual `return raise(e);` exit of an entry.
 */
#include "module/args.hpp"

#include <string>

namespace kelm::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as CPython lists missing names.
std::string quoted_names(const char* const* names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Two names are joined by " and " alone; with three or more, only the separator before the
        // last name gains the serial comma.
        if (i > 0) text += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

}  // namespace

bool parse_call(const char* function, const char* const* names, std::size_t n_params, std::size_t n_required,
                PyObject** slots, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::size_t n_positional = static_cast<std::size_t>(nargs);
    // Positional arguments fill the leading slots, and every other slot starts null so that a
    // keyword filling it twice, or a missing required one, can be detected.
    for (std::size_t i = 0; i < n_params; ++i) slots[i] = i < n_positional ? args[i] : nullptr;

    // Keywords first, then the positional count, then missing arguments: the
    // order in which CPython reports them for its own functions.
    Py_ssize_t n_keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    // In the fastcall layout, the value of keyword k sits right after the positional arguments, at
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) return false;
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
            return false;
        }
        std::size_t found = n_params;
        for (std::size_t i = 0; i < n_params; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                found = i;
                break;
            }
        }
        if (found == n_params) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
            return false;
        }
        // Two cases give the same error: a keyword naming a parameter already given by position,
        // and the same keyword repeated in one call.
        if (found < n_positional || slots[found] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[found]);
            return false;
        }
        slots[found] = args[nargs + k];
    }

    // Worked example: with n_required 1, n_params 3 and nargs 4, the message reads "f() takes from
    // 1 to 3 positional arguments but 4 were given". When every parameter is required it reads
    // "takes 3 positional arguments" instead.
    if (n_positional > n_params) {
        std::string takes;
        if (n_required == n_params) {
            takes = std::to_string(n_params) + (n_params == 1 ? " positional argument" : " positional arguments");
        } else {
            takes = "from " + std::to_string(n_required) + " to " + std::to_string(n_params) +
                    " positional arguments";
        }
        PyErr_Format(PyExc_TypeError, "%s() takes %s but %zd %s given", function, takes.c_str(), nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }

    const char* missing[MAX_PARAMS];
    std::size_t n_missing = 0;
    // Only the leading n_required parameters are checked, and a required parameter given by
    // keyword counts as present. Missing names are listed in parameter order.
    for (std::size_t i = 0; i < n_required; ++i) {
        if (slots[i] == nullptr) missing[n_missing++] = names[i];
    }
    if (n_missing > 0) {
        std::string list = quoted_names(missing, n_missing);
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", function,
                     n_missing, n_missing == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

void add_note(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // The exception is taken out first because Python calls such as add_note must not run while an
    // error is pending. An empty fetch means nothing is raised, so there is nothing to annotate.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", name));
        Ref result = note ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : Ref();
        // A failure of add_note itself is cleared, so the original exception is restored unchanged
        // rather than replaced.
        if (!result) PyErr_Clear();
    }
    // PyErr_Restore takes over the three fetched references, so none of them is released here.
    PyErr_Restore(type, value, traceback);
}

PyObject* raise(const Error& error) {
    if (error.kind == ErrorKind::Interrupted) {
        // A signal stop or an already-pending exception is left in place. KeyboardInterrupt is
        // raised only when neither is present.
        if (!SignalCheck::stopped_on_this_thread() && !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    // ValueError is the starting value and is kept for ErrorKind::Value. Every other listed kind
    // replaces it.
    PyObject* type = PyExc_ValueError;
    switch (error.kind) {
        case ErrorKind::Value: type = PyExc_ValueError; break;
        case ErrorKind::Type: type = PyExc_TypeError; break;
        case ErrorKind::Overflow: type = PyExc_OverflowError; break;
        case ErrorKind::Buffer: type = PyExc_BufferError; break;
        case ErrorKind::Memory: type = PyExc_MemoryError; break;
        case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case ErrorKind::Interrupted: break;
    }
    // Messages carry foreign text (feature names, a producer's error text and
    // type formats): a NUL must not cut the message short, and bytes that are
    // not UTF-8 must not turn the error into a UnicodeDecodeError.
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()),
                                               "backslashreplace"));
    // If the decode itself fails, its own exception stays set, and null is still returned.
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

}  // namespace kelm::py
