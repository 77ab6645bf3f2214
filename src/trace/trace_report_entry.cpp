// trace_report() -> str
#include "module/module.hpp"
#include "trace/trace.hpp"

namespace kelm::entry {
namespace {

PyObject* trace_report(PyObject*, PyObject*) {
    return py::guarded([]() -> PyObject* {
        std::string text = trace::report();  // SPANS lock released before the str is built
        return py::str_object(text);
    });
}

}  // namespace

PyMethodDef trace_report_def = {
    "trace_report", trace_report, METH_NOARGS,
    "trace_report()\n--\n\n"
    "Render the accumulated timing scopes (KELM_TRACE=1) as a text table; \"\" when nothing was recorded."};

}  // namespace kelm::entry
