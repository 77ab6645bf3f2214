/*
 * Keeps a per-thread pointer to the innermost leased KernelScratch. Each ScratchCall installs its
 * lease and restores the outer pointer when it ends, so nested calls use separate arrays. bytes
 * totals what every array holds.
 */
#include "cater/kernel_scratch.hpp"

namespace kelm::cater {
namespace {

thread_local KernelScratch* current = nullptr;

template <class T>
std::size_t held(const std::vector<T>& v) {
    // Capacity, not size, since cleared or resized arrays keep their memory.
    return v.capacity() * sizeof(T);
}

}  // namespace

KernelScratch& thread_scratch() { return *current; }

ScratchCall::ScratchCall() : outer_(current) { current = &*lease_; }

ScratchCall::~ScratchCall() { current = outer_; }

std::size_t KernelScratch::bytes() const {
    std::size_t bytes = held(split_spare) + held(pairs) + held(placed) + held(bucket_spare) + held(bucket_of) +
                        held(starts) + held(next) + held(counts) + held(packed) + held(sums) + held(places) +
                        held(gathered) + held(gathered_sorted) + held(gathered_spare) + held(whole_sums) + held(at);
    for (const SplitLevel& level : split) bytes += held(level.bucket_of) + held(level.starts) + held(level.next);
    return bytes;
}

}  // namespace kelm::cater
