// The process-wide worker pool: an ordered parallel map over an index range.
//
// Plain C++ (no Python): tasks run with the interpreter lock released and must
// never touch a Python object. Each task writes only its own result slot, so
// results come back in index order whatever the thread count. Errors travel
// as values in the slots; a task that throws anyway does not take the worker
// down (see parallel_for).
#pragma once

#include "base/function_ref.hpp"

#include <cstddef>

namespace kelm::pool {

// A task of parallel_for: called with each index.
using TaskRef = FunctionRef<void(std::size_t)>;

// Runs task(i) for every i in [0, n) on the pool's threads and the calling
// thread, and returns when all have finished. Created on first use, sized to
// the CPUs in the process's affinity mask. When another caller is using the
// pool, the tasks run on the calling thread instead (same results).
// Safe across fork(): a child starts with a fresh pool.
// If tasks throw, every task still runs, and the exception of the lowest
// throwing index is rethrown here, on the calling thread, after the join.
// A finished phase asks for freed memory to be returned once the process is
// idle (base/memory_release.hpp).
void parallel_for(std::size_t n, TaskRef task);

// The body of a phase that runs with the interpreter lock released (it calls
// parallel_for and touches no Python object).
using PhaseRef = FunctionRef<void()>;

// Runs `phase` with the interpreter lock released and takes the lock back
// before returning, also when `phase` throws (parallel_for rethrows a task's
// exception). The boundary layer supplies it (py::run_unlocked); the core
// only calls it, so it never needs a Python header.
using RunUnlocked = void (*)(PhaseRef phase);

// Threads that parallel_for uses (pool workers + the caller); creates the pool.
std::size_t thread_count();

}  // namespace kelm::pool
