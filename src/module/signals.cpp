#include "module/signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace kelm::py {
namespace {

// Python runs signal handlers on its main thread only, which on Linux is the
// process's first thread (also in a fork child, where the forking thread is
// both). Other threads need not take the lock back just to find nothing.
bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

thread_local SignalCheck* innermost = nullptr;

// Runs the handlers of pending signals; true when one raised.
bool signal_raised() {
    if (PyErr_CheckSignals() == 0) return false;
    SignalCheck::put_aside_pending();
    return true;
}

}  // namespace

SignalCheck::SignalCheck() : outer_(innermost) { innermost = this; }

SignalCheck::~SignalCheck() {
    innermost = outer_;
    // Only when the body threw: finish() took the exception otherwise.
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

PyObject* SignalCheck::finish(PyObject* result) {
    if (!stopped_) return result;
    Py_XDECREF(result);
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    return nullptr;
}

bool SignalCheck::stopped_on_this_thread() { return innermost != nullptr && innermost->stopped_; }

void SignalCheck::put_aside_pending() {
    SignalCheck* check = innermost;
    if (check == nullptr || check->stopped_) return;
    PyErr_Fetch(&check->type_, &check->value_, &check->traceback_);
    check->stopped_ = true;
}

bool SignalCheck::Check::operator()() const { return signal_raised(); }

bool WithoutGil::Check::operator()() {
    if (!on_main_thread()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return false;
    next = now + interrupt::POLL_INTERVAL / 2;
    PyEval_RestoreThread(released.state_);
    const bool raised = signal_raised();
    released.state_ = PyEval_SaveThread();
    return raised;
}

}  // namespace kelm::py
