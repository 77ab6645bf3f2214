// Hooks into the worker pool and the per-thread caches: tasks that fail by
// throwing, what each pool thread keeps after running kernels, the idle
// release of freed memory.
#include "base/memory_release.hpp"
#include "base/thread_cache.hpp"
#include "base/worker_pool.hpp"
#include "cater/cater.hpp"
#include "testing/test_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelm::testing {
namespace {

// Runs `phase` without the interpreter lock, as the entries do; null with the
// exception set when it was interrupted (or a task threw, via guarded()).
template <class F>
PyObject* run_phase(F&& make_result, std::size_t n, pool::TaskRef task) {
    Status ran;
    auto phase = [&] { ran = pool::parallel_for(n, task); };
    py::run_unlocked(phase);
    if (!ran.ok()) return py::raise(ran.error());
    return make_result();
}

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
        return run_phase([&] { return PyLong_FromSize_t(ran->load()); }, static_cast<std::size_t>(n), task);
    });
}

PyObject* thread_cache_cap(PyObject*, PyObject*) { return PyLong_FromSize_t(thread_cache::CAP_BYTES); }

// pool_kept_bytes_after_kernel(n_rows, fractional) -> [kept bytes of each pool thread]
//   Every pool thread runs the numerical kernel over n_rows group rows (and
//   as many target and non-target rows), with weights 1 (the bucket-sum
//   route) or 1.25 (the sorting route), then reports what its caches keep.
//   The tasks wait for each other before reporting, so each runs on a thread
//   of its own; the calling thread's task (its caches hold what the entries
//   it ran kept) is left out.
PyObject* pool_kept_bytes_after_kernel(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        unsigned long long n_rows = 0;
        int fractional = 0;
        if (!PyArg_ParseTuple(args, "Kp", &n_rows, &fractional)) return nullptr;
        std::vector<double> values(n_rows), weights(n_rows, fractional ? 1.25 : 1.0);
        for (std::size_t r = 0; r < values.size(); ++r) values[r] = static_cast<double>(r % 1000) + 0.5 * (r % 7);
        const std::size_t n_threads = pool::thread_count();
        std::vector<std::size_t> kept(n_threads);
        std::vector<std::uint8_t> ok(n_threads), on_caller(n_threads);
        std::atomic<std::size_t> arrived{0};
        const std::thread::id caller = std::this_thread::get_id();
        auto task = [&](std::size_t i) {
            on_caller[i] = std::this_thread::get_id() == caller;
            const ColValues column = ColValues::float64(values);
            Result<ContCaterData> data = cont_cater_kernel(column, NullMask::none(), weights, column, NullMask::none(),
                                                           column, NullMask::none(), 10, 0.5);
            ok[i] = data.ok();
            arrived.fetch_add(1);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (arrived.load() < n_threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            kept[i] = arrived.load() == n_threads ? thread_cache::kept_bytes() : 0;
        };
        return run_phase(
            [&]() -> PyObject* {
                if (std::count(ok.begin(), ok.end(), 1) != static_cast<std::ptrdiff_t>(n_threads)) {
                    PyErr_SetString(PyExc_RuntimeError, "a kernel failed");
                    return nullptr;
                }
                std::vector<std::size_t> pool_kept;
                for (std::size_t i = 0; i < n_threads; ++i)
                    if (!on_caller[i]) pool_kept.push_back(kept[i]);
                return py::list_of(pool_kept.size(), [&](std::size_t i) { return PyLong_FromSize_t(pool_kept[i]); });
            },
            n_threads, task);
    });
}

PyObject* idle_release_count(PyObject*, PyObject*) { return PyLong_FromSize_t(memory::idle_release_count()); }

}  // namespace

PyMethodDef pool_hooks[] = {
    {"pool_run_throwing", pool_run_throwing, METH_VARARGS, nullptr},
    {"thread_cache_cap", thread_cache_cap, METH_NOARGS, nullptr},
    {"pool_kept_bytes_after_kernel", pool_kept_bytes_after_kernel, METH_VARARGS, nullptr},
    {"idle_release_count", idle_release_count, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
