// Stopping a call early when the user interrupts it (Ctrl-C): the poll points
// of long loops, and who answers them.
//
// Plain C++, no Python. The boundary layer installs a host check on the
// calling thread for the length of a call (it looks for a pending signal and
// records the exception to raise); the worker pool binds each of its threads
// to the stop flag of the job it runs. A poll point asks only its own thread:
// the calling thread asks the host, a worker reads its job's flag, any other
// thread is never interrupted.
//
// A call whose poll point says stop returns interrupted() at once, keeps no
// partial result and publishes no timing of the work it abandoned; the entry
// then raises the exception the host recorded.
#pragma once

#include "base/error.hpp"
#include "base/function_ref.hpp"

#include <atomic>
#include <chrono>

namespace kelm::interrupt {

// How often a thread waiting for a parallel phase asks the host; an interrupt
// is answered within about this time plus the time the running tasks take to
// reach their next poll point.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// The host's check: true when the call is to stop (the host has recorded the
// exception it will raise). It may run the host's own code, so a caller polls
// only where that code may safely call back into the module: the inputs it
// reads are its own, and per-thread work arrays are held through leases
// (base/thread_cache.hpp), which a nested call does not share.
using Check = FunctionRef<bool()>;

// Installs `check` as this thread's host check for the object's lifetime.
// Scopes nest; the innermost one answers. Once a check said stop, the scope
// says stop at every later poll without asking again, and so does the scope
// around it once this one ends (the call is unwinding).
class HostScope {
public:
    explicit HostScope(Check check);
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;

    bool poll();

private:
    Check check_;
    HostScope* outer_;
    bool stopped_ = false;
};

// A poll point: true when the current call is to stop. On a thread with a
// host check it calls the check; on a pool worker it reads the stop flag of
// the job the worker runs; elsewhere it is false. A thread-local read plus,
// on the calling thread, the host's check (cheap while nothing is pending):
// poll between jobs, evaluations and waves, and every few thousand steps of a
// long loop.
bool requested();

// The error a call returns when a poll point said stop (ErrorKind::Interrupted).
Error interrupted();

// While it lives, poll points on this thread (which must have no host check)
// read `stop`: the pool binds a worker to the job whose tasks it runs.
class WorkerBinding {
public:
    explicit WorkerBinding(const std::atomic<bool>& stop);
    ~WorkerBinding();
    WorkerBinding(const WorkerBinding&) = delete;
    WorkerBinding& operator=(const WorkerBinding&) = delete;

private:
    const std::atomic<bool>* outer_;
};

}  // namespace kelm::interrupt
