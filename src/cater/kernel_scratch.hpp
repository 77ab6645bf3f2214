// The numerical kernel's per-thread work arrays. Private to src/cater.
//
// Reused across calls: fresh multi-megabyte blocks would cost a page fault
// per 4 KiB on every call, about as much as the work itself. They are kept
// through base/thread_cache, under the one cap of everything a thread keeps:
// a ScratchCall around each kernel call leases them, and frees them at its
// end when they do not fit. A kernel call nested on the same thread (host
// code run by a poll point of the level loop calling back into the module)
// gets arrays of its own.
#pragma once

#include "base/thread_cache.hpp"
#include "cater/pair_sort.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelm::cater {

// Split levels of the pair sort: a large bucket is split again, up to this depth.
inline constexpr unsigned MAX_SPLIT_DEPTH = 8;

struct KernelScratch {
    // The pair sort: bucket numbers, starts and scatter places per split
    // level, and spare pairs for the buckets of the first split.
    struct SplitLevel {
        std::vector<std::uint32_t> bucket_of;
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> next;
    };
    SplitLevel split[MAX_SPLIT_DEPTH];
    std::vector<KeyedPair> split_spare;

    // The sorting path: every usable pair, placed by bucket, then sorted.
    std::vector<KeyedPair> pairs;
    std::vector<KeyedPair> placed;
    std::vector<KeyedPair> bucket_spare;
    std::vector<std::uint32_t> bucket_of;  // per row
    std::vector<std::uint32_t> starts;     // per bucket and one more
    std::vector<std::uint32_t> next;       // per bucket

    // The integer-weight path: histogram and the gathered buckets.
    std::vector<std::uint32_t> counts;  // per bucket and a spare one for unusable rows
    std::vector<std::uint64_t> packed;  // likewise: weight sum << 32 | count
    std::vector<double> sums;           // likewise: weight sum, then running sum through it
    std::vector<std::uint32_t> places;  // per bucket: next place in `gathered`, or NOT_GATHERED
    std::vector<KeyedPair> gathered;
    std::vector<KeyedPair> gathered_sorted;
    std::vector<KeyedPair> gathered_spare;

    // A job over a shared group order.
    std::vector<std::uint64_t> whole_sums;
    std::vector<std::size_t> at;

    // What the arrays hold, by capacity.
    std::size_t bytes() const;
};

// The arrays of this thread's innermost ScratchCall (one must be open).
KernelScratch& thread_scratch();

// Grows `v` to at least n entries (never shrinks; new entries are zero).
template <class T>
T* at_least(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Scope of one kernel call: leases the thread's arrays for thread_scratch().
class ScratchCall {
public:
    ScratchCall();
    ~ScratchCall();
    ScratchCall(const ScratchCall&) = delete;
    ScratchCall& operator=(const ScratchCall&) = delete;

private:
    thread_cache::Lease<KernelScratch> lease_;
    KernelScratch* outer_;
};

}  // namespace kelm::cater
