// The process-wide worker pool: an ordered parallel map over an index range.
//
// Plain C++ (no Python): tasks run with the interpreter lock released and must
// never touch a Python object. Each task writes only its own result slot, so
// results come back in index order whatever the thread count. Errors travel
// as values in the slots; a task that throws anyway does not take the worker
// down (see parallel_for).
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace kelm::pool {

// A non-owning reference to a callable of type R(A...); the callable must
// outlive every copy. Copying one copies the reference: the constructor
// template is closed to FunctionRef itself, which it would otherwise win over
// the copy constructor for a non-const source and wrap a pointer to the
// (possibly temporary) original instead.
template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

private:
    void* object_;
    R (*call_)(void*, A...);
};

// A task of parallel_for: called with each index.
using TaskRef = FunctionRef<void(std::size_t)>;

// Runs task(i) for every i in [0, n) on the pool's threads and the calling
// thread, and returns when all have finished. Created on first use, sized to
// the CPUs in the process's affinity mask. When another caller is using the
// pool, the tasks run on the calling thread instead (same results).
// Safe across fork(): a child starts with a fresh pool.
// If tasks throw, every task still runs, and the exception of the lowest
// throwing index is rethrown here, on the calling thread, after the join.
void parallel_for(std::size_t n, TaskRef task);

// Threads that parallel_for uses (pool workers + the caller); creates the pool.
std::size_t thread_count();

}  // namespace kelm::pool
