// Hooks into the batch categorization: the median rule and the pool size.
#include "cater/batch.hpp"
#include "module/worker_pool.hpp"
#include "score/score.hpp"
#include "testing/test_hooks.hpp"

namespace kelm::testing {
namespace {

// median_rep_of([score, ...]) -> int
PyObject* median_rep(PyObject*, PyObject* arg) {
    return py::guarded([&]() -> PyObject* {
        std::vector<double> scores;
        if (!py::to_sequence(arg, scores, py::to_f64)) return nullptr;
        if (scores.empty()) {
            PyErr_SetString(PyExc_ValueError, "no scores");
            return nullptr;
        }
        return PyLong_FromUnsignedLongLong(median_rep_of(scores));
    });
}

PyObject* pool_threads(PyObject*, PyObject*) { return PyLong_FromSize_t(pool::thread_count()); }

}  // namespace

PyMethodDef batch_hooks[] = {
    {"median_rep_of", median_rep, METH_O, nullptr},
    {"pool_thread_count", pool_threads, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
