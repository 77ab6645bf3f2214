// Hooks into the trace renderer and accumulators.
#include "testing/test_hooks.hpp"
#include "trace/trace.hpp"

#include <vector>

namespace kelm::testing {
namespace {

// A name from Python must outlive the records: intern it for the process.
const char* intern(std::string_view name) {
    static std::vector<std::string>* names = new std::vector<std::string>();
    for (const std::string& s : *names)
        if (s == name) return s.c_str();
    names->reserve(1024);  // keeps c_str() pointers stable for the tests' handful of names
    names->emplace_back(name);
    return names->back().c_str();
}

// [(name, total_ns, calls), ...] -> records
bool to_records(PyObject* arg, std::vector<trace::SpanRecord>& records) {
    return py::to_sequence(arg, records, [](PyObject* item, trace::SpanRecord& out) {
        const char* name = nullptr;
        unsigned long long total = 0, calls = 0;
        if (!PyArg_ParseTuple(item, "sKK", &name, &total, &calls)) return false;
        out = trace::SpanRecord{intern(name), total, calls};
        return true;
    });
}

// render_spans([(name, total_ns, calls), ...]) -> str
PyObject* render_spans(PyObject*, PyObject* arg) {
    std::vector<trace::SpanRecord> records;
    if (!to_records(arg, records)) return nullptr;
    return py::str_object(trace::render(records));
}

// publish_spans([(name, total_ns, calls)...]): pushes into one accumulator
// (merging by name) and publishes it into this module's own table.
PyObject* publish_spans(PyObject*, PyObject* arg) {
    std::vector<trace::SpanRecord> records;
    if (!to_records(arg, records)) return nullptr;
    trace::SpanAcc acc;
    for (const auto& r : records)
        for (unsigned long long c = 0; c < r.calls; ++c) acc.push(r.name, c == 0 ? r.total_ns : 0);
    trace::publish(std::move(acc));
    Py_RETURN_NONE;
}

PyObject* enabled(PyObject*, PyObject*) { return PyBool_FromLong(trace::trace_enabled()); }

PyObject* report(PyObject*, PyObject*) { return py::str_object(trace::report()); }
PyObject* reset(PyObject*, PyObject*) {
    trace::reset();
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef trace_hooks[] = {
    {"render_spans", render_spans, METH_O, nullptr},
    {"publish_spans", publish_spans, METH_O, nullptr},
    {"trace_report", report, METH_NOARGS, nullptr},
    {"trace_enabled", enabled, METH_NOARGS, nullptr},
    {"trace_reset", reset, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
