// The process-wide worker pool: an ordered parallel map over an index range.
//
// Plain C++ (no Python): tasks run with the interpreter lock released and must
// never touch a Python object. Each task writes only its own result slot, so
// results come back in index order whatever the thread count. Errors travel
// as values in the slots; a task that throws anyway does not take the worker
// down (see parallel_for).
#pragma once

#include "base/error.hpp"
#include "base/function_ref.hpp"

#include <cstddef>

namespace kelm::pool {

// A task of parallel_for: called with each index.
using TaskRef = FunctionRef<void(std::size_t)>;

// Runs task(i) for every i in [0, n) on the pool's threads and the calling
// thread, and returns when all have finished. The pool is created on first
// use with a thread for every CPU of the process's affinity mask but one (the
// caller's). The caller asks interrupt::requested() after each of its tasks,
// and every interrupt::POLL_INTERVAL while it waits for the pool's threads to
// finish theirs. When that says stop, tasks not yet started are skipped, the
// running ones are waited for (each stops at its own next poll point, where
// interrupt::requested() reads this call's stop flag) and the result is
// interrupt::interrupted().
// Several callers may use the pool at once: the pool's threads serve their
// phases in the order they arrived, each caller running its own tasks too. A
// caller that is itself a pool thread, or finds no pool (one CPU, or its
// threads could not be started), runs the tasks alone (same results).
// Safe across fork(): fork() never waits for a running phase, and a child
// starts with a fresh pool. If tasks throw, every task still runs (unless
// stopped), and the exception of the lowest throwing index is rethrown here,
// on the calling thread, after the join. A finished phase asks for freed
// memory to be returned once the process is idle (base/memory_release.hpp).
[[nodiscard]] Status parallel_for(std::size_t n, TaskRef task);

// The body of a phase that runs with the interpreter lock released (it calls
// parallel_for and touches no Python object).
using PhaseRef = FunctionRef<void()>;

// Runs `phase` with the interpreter lock released and takes the lock back
// before returning, also when `phase` throws (parallel_for rethrows a task's
// exception). While the lock is released, this thread's interrupt check takes
// it back briefly to look for a pending signal. The boundary layer supplies it
// (py::run_unlocked); the core only calls it, so it never needs a Python header.
using RunUnlocked = void (*)(PhaseRef phase);

// Threads that run parallel_for's tasks (the pool's threads and the caller);
// creates the pool.
std::size_t thread_count();

}  // namespace kelm::pool
