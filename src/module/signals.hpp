// Answering Ctrl-C during a call: the interrupt checks (base/interrupt.hpp)
// a thread installs while it runs an entry.
//
// A check runs the handlers of pending signals (PyErr_CheckSignals, which
// does so only on the main thread). A handler that raises (the default one
// for SIGINT raises KeyboardInterrupt) stops the call: its exception is put
// aside while the call unwinds, so that release callbacks and destructors
// that run Python code never find it pending, and is raised unchanged when the
// entry returns.
#pragma once

#include "base/interrupt.hpp"
#include "module/py_ref.hpp"

#include <chrono>

namespace kelm::py {

// The check of an entry body, which holds the interpreter lock; py::guarded
// installs one around every entry body. Entries nest (a handler or a
// conversion may call the module again); the innermost one is this thread's.
class SignalCheck {
public:
    SignalCheck();
    ~SignalCheck();
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;

    // What the entry returns: `result`, or, once a signal stopped the call,
    // null with the signal's exception set (a result is dropped).
    PyObject* finish(PyObject* result);

    // Whether the innermost entry of this thread has stopped for a signal.
    static bool stopped_on_this_thread();
    // Puts the pending exception aside for the innermost entry of this thread
    // (it stays pending when there is none).
    static void put_aside_pending();

private:
    struct Check {
        bool operator()() const;
    };
    Check check_;
    interrupt::HostScope scope_{check_};
    SignalCheck* outer_;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool stopped_ = false;
};

// Releases the interpreter lock for the lifetime of the object. Meanwhile
// this thread's check takes the lock back, at most every half
// POLL_INTERVAL, to look for a pending signal; only on the main thread, the
// one Python runs signal handlers on.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    struct Check {
        WithoutGil& released;
        std::chrono::steady_clock::time_point next{};
        bool operator()();
    };
    PyThreadState* state_;
    Check check_{*this};
    interrupt::HostScope scope_{check_};
};

}  // namespace kelm::py
