// Hooks into the batch categorization: the median rule and the pool size.
#include "cater/cater.hpp"
#include "base/worker_pool.hpp"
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

// Which callable (1 or 2) a copy of a non-const reference calls once the
// original is pointed at the second callable: 1 unless the copy wrapped the
// original instead of copying it.
template <class Ref, class... A>
int copy_target(A... a) {
    int called = 0;
    auto first = [&](A...) { called = 1; };
    auto second = [&](A...) { called = 2; };
    Ref original(first);
    Ref copy(original);
    original = Ref(second);
    copy(a...);
    return called;
}

// function_ref_copies() -> (TaskRef copy calls, PhaseRef copy calls)
PyObject* function_ref_copies(PyObject*, PyObject*) {
    return Py_BuildValue("(ii)", copy_target<pool::TaskRef>(std::size_t{0}), copy_target<pool::PhaseRef>());
}

}  // namespace

PyMethodDef batch_hooks[] = {
    {"median_rep_of", median_rep, METH_O, nullptr},
    {"pool_thread_count", pool_threads, METH_NOARGS, nullptr},
    {"function_ref_copies", function_ref_copies, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
