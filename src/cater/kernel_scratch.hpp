// The numerical kernel's per-thread work arrays. Private to src/cater.
//
// Reused across calls: fresh multi-megabyte blocks would cost a page fault
// per 4 KiB on every call, about as much as the work itself. A thread keeps
// at most RETAINED_BYTES of them between calls: a ScratchCall around each
// kernel call releases them all when the call grew them beyond that. Not
// reentrant (the kernel never nests); each thread has its own.
#pragma once

#include "cater/pair_sort.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelm::cater {

inline constexpr std::size_t RETAINED_BYTES = std::size_t{8} << 20;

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

    // Releases every array when together they hold more than RETAINED_BYTES.
    void trim();
};

// This thread's arrays.
KernelScratch& thread_scratch();

// Grows `v` to at least n entries (never shrinks; new entries are zero).
template <class T>
T* at_least(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// Scope of one kernel call: trims the thread's arrays when it ends.
class ScratchCall {
public:
    ScratchCall() = default;
    ScratchCall(const ScratchCall&) = delete;
    ScratchCall& operator=(const ScratchCall&) = delete;
    ~ScratchCall() { thread_scratch().trim(); }
};

}  // namespace kelm::cater
