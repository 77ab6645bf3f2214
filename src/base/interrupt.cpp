#include "base/interrupt.hpp"

namespace kelm::interrupt {
namespace {

thread_local HostScope* current_scope = nullptr;
thread_local const std::atomic<bool>* current_stop = nullptr;

}  // namespace

HostScope::HostScope(Check check) : check_(check), outer_(current_scope) { current_scope = this; }

HostScope::~HostScope() {
    current_scope = outer_;
    if (stopped_ && outer_ != nullptr) outer_->stopped_ = true;
}

bool HostScope::poll() {
    // The host has recorded its exception: asking again could run its
    // handlers a second time with that exception pending.
    if (!stopped_) stopped_ = check_();
    return stopped_;
}

bool requested() {
    if (HostScope* scope = current_scope) return scope->poll();
    const std::atomic<bool>* stop = current_stop;
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

Error interrupted() { return Error{ErrorKind::Interrupted, "interrupted"}; }

WorkerBinding::WorkerBinding(const std::atomic<bool>& stop) : outer_(current_stop) { current_stop = &stop; }

WorkerBinding::~WorkerBinding() { current_stop = outer_; }

}  // namespace kelm::interrupt
