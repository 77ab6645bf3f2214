/*
 * Builds the _kelm_rs_tests module by multi-phase initialisation: its one exec slot walks each
 * area's null-terminated method table in turn and adds every entry as a module attribute.
 */
#include "testing/test_hooks.hpp"

#include <vector>

namespace kelm::testing {
namespace {

PyMethodDef* const HOOK_TABLES[] = {
    trace_hooks,
    convert_hooks,
    counter_hooks,
    arrow_hooks,
    batch_hooks,
    cater_hooks,
    corr_hooks,
    pool_hooks,
    row_limit_hooks,
};

int exec_hooks(PyObject* module) {
    for (PyMethodDef* table : HOOK_TABLES) {
        for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) {
            // The Ref owns the new function while PyModule_AddObjectRef takes a reference of its
            // own; any failure returns -1, so the import fails with the Python error set.
            py::Ref function = py::Ref::steal(PyCFunction_NewEx(def, module, nullptr));
            if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) != 0) return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot SLOTS[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_hooks)}, {0, nullptr}};
PyModuleDef MODULE = {PyModuleDef_HEAD_INIT, "_kelm_rs_tests", "Test hooks of kelm_rs.", 0, nullptr, SLOTS,
                      nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelm::testing

PyMODINIT_FUNC PyInit__kelm_rs_tests() { return PyModuleDef_Init(&kelm::testing::MODULE); }
