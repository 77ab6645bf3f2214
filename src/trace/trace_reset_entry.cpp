// trace_reset() -> None
#include "module/module.hpp"
#include "trace/trace.hpp"

namespace kelm::entry {
namespace {

// With METH_NOARGS, Python passes NULL as the second argument and rejects any call that supplies
// arguments.
PyObject* trace_reset(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        // After this, trace_report has no scopes to render until new ones are recorded.
        trace::reset();
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef trace_reset_def = {"trace_reset", trace_reset, METH_NOARGS,
                               "trace_reset()\n--\n\nDiscard all accumulated timing scopes."};

}  // namespace kelm::entry
