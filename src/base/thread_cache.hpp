// Work arrays a thread keeps between calls, and the cap on them.
//
// Fresh multi-megabyte arrays cost a page fault per 4 KiB on every call, about
// as much as the work itself, so the kernels, the cell counting and the
// entries keep their arrays per thread. What a thread keeps is bounded: at
// most CAP_BYTES across all its caches, counted by capacity. A block that
// would pass the cap is freed when its user is done with it (and the freed
// memory returned to the system once the process is idle, base/memory_release.hpp).
//
// Plain C++, no Python. Everything here is per thread; nothing is shared.
#pragma once

#include "base/memory_release.hpp"

#include <cstddef>
#include <utility>

namespace kelm::thread_cache {

// What one thread may keep across all its caches (the worker pool has one
// thread per CPU, each calling thread of the host one more).
inline constexpr std::size_t CAP_BYTES = std::size_t{8} << 20;

// Bytes this thread's caches keep at the moment.
std::size_t kept_bytes();

// One kept block's share of this thread's cap.
class Charge {
public:
    Charge() = default;
    ~Charge() { drop(); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Charges `bytes` in place of the current charge if the thread's total
    // stays within the cap; otherwise charges nothing and returns false, and
    // the caller frees the block.
    bool keep(std::size_t bytes);
    void drop();

private:
    std::size_t bytes_ = 0;
};

// Lends this thread's kept arrays of type T to one user at a time. A user that
// finds them lent (a nested call: host code run by a poll point or by a
// conversion called back into the module) gets arrays of its own, so no call
// ever sees another's arrays change under it. When the outer lease ends, the
// arrays stay with the thread if T::bytes() fits under the cap, and are freed
// otherwise. T is default-constructible and has `std::size_t bytes() const`;
// if it has `void end_use()`, that runs first (to drop views that must not
// outlive the call).
template <class T>
class Lease {
public:
    Lease() : slot_(slot()), lent_(!slot_.lent), arrays_(lent_ ? slot_.arrays : own_) { slot_.lent = true; }
    ~Lease() {
        if (!lent_) {
            memory::freed(own_.bytes());
            return;
        }
        if constexpr (requires(T& t) { t.end_use(); }) slot_.arrays.end_use();
        const std::size_t bytes = slot_.arrays.bytes();
        if (!slot_.charge.keep(bytes)) {
            slot_.arrays = T();
            memory::freed(bytes);
        }
        slot_.lent = false;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    T& operator*() { return arrays_; }
    T* operator->() { return &arrays_; }

private:
    struct Slot {
        T arrays;
        Charge charge;
        bool lent = false;
    };
    static Slot& slot() {
        thread_local Slot kept;
        return kept;
    }

    Slot& slot_;
    bool lent_;
    T own_;
    T& arrays_;
};

}  // namespace kelm::thread_cache
