// Module definition and registration: one exec slot adds the functions, then
// the classes, in table order, each appended to __all__.
#include "module/module.hpp"
#include "module/registry.hpp"

namespace kelm::py {
namespace {

// Functions are registered in this order, which also sets their order in __all__.
PyMethodDef* const FUNCTIONS[] = {
    &entry::encode_series_def,
    &entry::corr_table_def,
    &entry::score_def,
    &entry::cater_cont_def,
    &entry::cater_cont_batch_def,
    &entry::cater_cont_batch_arrow_def,
    &entry::cater_cat_def,
    &entry::counter_batch_def,
    &entry::trace_report_def,
    &entry::trace_reset_def,
};

// Each type here is created by its first type() call, made in exec_module after the functions.
ResultClass* const CLASSES[] = {
    &encoded_class,
    &corr_table_class,
    &entry::cont_cater_result_class,
    &entry::cat_cater_result_class,
    &entry::cater_batch_result_class,
    &entry::counter_batch_result_class,
};

// Sets the attribute, then appends the name to __all__ (created on first use).
int add(PyObject* module, const char* name, PyObject* object) {
    // PyModule_AddObjectRef takes a reference of its own, so the caller's Ref still releases its
    // reference normally.
    if (PyModule_AddObjectRef(module, name, object) != 0) return -1;
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    Ref created;
    // On the first call __all__ is created; the dict holds a reference to it, so the borrowed
    // `all` stays valid after `created` dies.
    if (all == nullptr) {
        created = Ref::steal(PyList_New(0));
        if (!created || PyDict_SetItemString(dict, "__all__", created.get()) != 0) return -1;
        all = created.get();
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text) return -1;
    return PyList_Append(all, text.get());
}

int exec_module(PyObject* module) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef* def : FUNCTIONS) {
        // Passing the module's name sets each function's __module__.
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
        if (!function || add(module, def->ml_name, function.get()) != 0) return -1;
    }
    for (ResultClass* cls : CLASSES) {
        PyTypeObject* type = cls->type();
        // A null type means creation failed with an error set, and -1 then makes the import fail.
        if (type == nullptr || add(module, cls->short_name(), reinterpret_cast<PyObject*>(type)) != 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state, and SLOTS makes this multi-phase initialization.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "kelm_rs",
    "",
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kelm::py

PyMODINIT_FUNC PyInit_kelm_rs() { return PyModuleDef_Init(&kelm::py::MODULE); }
