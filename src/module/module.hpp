// The boundary layer, as entry units see it: argument parsing and conversion,
// raising core errors, result classes and Python value builders.
//
// Only src/module and the *_entry.cpp units include this header; core units
// never see a Python object.
#pragma once

#include "base/worker_pool.hpp"
#include "module/args.hpp"
#include "module/convert.hpp"
#include "base/error.hpp"
#include "module/py_ref.hpp"
#include "module/result_class.hpp"
#include "module/shared_classes.hpp"
#include "module/signals.hpp"
#include "module/to_python.hpp"

namespace kelm::py {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef stores every function as PyCFunction; the flags say the real shape.
inline PyCFunction fastcall(FastFunction f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// Runs `phase` without the interpreter lock: the core's pool::RunUnlocked.
// A pending signal is noticed while it runs (WithoutGil's check).
inline void run_unlocked(pool::PhaseRef phase) {
    WithoutGil released;
    phase();
}

}  // namespace kelm::py
