// Hooks into the worker pool: tasks that fail by throwing, the idle release
// of freed memory.
#include "base/memory_release.hpp"
#include "base/worker_pool.hpp"
#include "testing/test_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelm::testing {
namespace {

// pool_run_throwing(n, throwing_indices, kind) -> number of tasks that ran
//   Runs n tasks on the pool; the listed indices throw (kind "memory":
//   std::bad_alloc, anything else: std::runtime_error naming the index).
PyObject* pool_run_throwing(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        Py_ssize_t n = 0;
        PyObject* indices_object = nullptr;
        const char* kind = nullptr;
        if (!PyArg_ParseTuple(args, "nOs", &n, &indices_object, &kind)) return nullptr;
        std::vector<std::uint64_t> indices;
        if (!py::to_sequence(indices_object, indices, py::to_u64)) return nullptr;
        const bool memory = std::string(kind) == "memory";
        auto ran = std::make_unique<std::atomic<std::size_t>>(0);
        auto task = [&](std::size_t i) {
            ran->fetch_add(1, std::memory_order_relaxed);
            if (std::find(indices.begin(), indices.end(), i) == indices.end()) return;
            if (memory) throw std::bad_alloc();
            throw std::runtime_error("task " + std::to_string(i) + " failed");
        };
        // As in the search: an exception leaves run_unlocked only after the
        // lock is taken back, and guarded() raises it.
        auto phase = [&] { pool::parallel_for(static_cast<std::size_t>(n), task); };
        py::run_unlocked(phase);
        return PyLong_FromSize_t(ran->load());
    });
}

PyObject* idle_release_count(PyObject*, PyObject*) { return PyLong_FromSize_t(memory::idle_release_count()); }

}  // namespace

PyMethodDef pool_hooks[] = {
    {"pool_run_throwing", pool_run_throwing, METH_VARARGS, nullptr},
    {"idle_release_count", idle_release_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
