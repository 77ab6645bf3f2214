// Hooks into candidate evaluation.
#include "counter/candidate_eval.hpp"
#include "testing/test_hooks.hpp"

namespace kelm::testing {
namespace {

// concentration(codes_rows, cells, radices, total_target, total_non_target)
//   codes_rows: list of code tuples; cells: list of (non_target, target).
PyObject* concentration(PyObject*, PyObject* args) {
    // The totals are parsed straight into counts as doubles; radices, rows and cells stay Python
    // objects until they are converted below.
    PyObject *rows = nullptr, *cells = nullptr, *radices = nullptr;
    counter::CombCounts counts;
    if (!PyArg_ParseTuple(args, "OOOdd", &rows, &cells, &radices, &counts.total_target, &counts.total_non_target))
        return nullptr;
    // Radices are converted first because each code tuple's length is checked against their count.
    if (!py::to_sequence(radices, counts.radices, py::to_u64)) return nullptr;
    std::vector<Codes> tuples;
    if (!py::to_sequence(rows, tuples, [](PyObject* o, Codes& out) { return py::to_sequence(o, out, py::to_u32); }))
        return nullptr;
    // Tuples are flattened row after row into counts.codes: radices of length 2 and rows
    // (1,0),(2,1) give codes 1,0,2,1.
    for (const Codes& t : tuples) {
        if (t.size() != counts.radices.size()) {
            PyErr_SetString(PyExc_ValueError, "code tuple length differs from radices");
            return nullptr;
        }
        counts.codes.insert(counts.codes.end(), t.begin(), t.end());
    }
    // Each cell is a (non_target, target) pair of unsigned ints, stored in that order.
    if (!py::to_sequence(cells, counts.cells, [](PyObject* o, CellPair& out) {
            unsigned int nt = 0, t = 0;
            if (!PyArg_ParseTuple(o, "II", &nt, &t)) return false;
            out = CellPair{nt, t};
            return true;
        }))
        return nullptr;
    // One cell is required per code tuple.
    if (counts.cells.size() != tuples.size()) {
        PyErr_SetString(PyExc_ValueError, "cells and code tuples differ in number");
        return nullptr;
    }
    auto residuals = counter::concentration_from_counts(counts);
    // Each residual pair becomes a Python (float, float) tuple, in residual order.
    return py::list_of(residuals.size(),
                       [&](std::size_t i) { return Py_BuildValue("(dd)", residuals[i].first, residuals[i].second); });
}

}  // namespace

// The null entry ends the table, so exec_hooks knows where to stop.
PyMethodDef counter_hooks[] = {
    {"concentration", concentration, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
