#include "cater/kernel_scratch.hpp"

namespace kelm::cater {
namespace {

thread_local KernelScratch scratch;

template <class T>
std::size_t held(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

KernelScratch& thread_scratch() { return scratch; }

void KernelScratch::trim() {
    std::size_t bytes = held(split_spare) + held(pairs) + held(placed) + held(bucket_spare) + held(bucket_of) +
                        held(starts) + held(next) + held(counts) + held(packed) + held(sums) + held(places) +
                        held(gathered) + held(gathered_sorted) + held(gathered_spare) + held(whole_sums) + held(at);
    for (const SplitLevel& level : split) bytes += held(level.bucket_of) + held(level.starts) + held(level.next);
    if (bytes <= RETAINED_BYTES) return;
    for (SplitLevel& level : split) {
        release(level.bucket_of);
        release(level.starts);
        release(level.next);
    }
    release(split_spare);
    release(pairs);
    release(placed);
    release(bucket_spare);
    release(bucket_of);
    release(starts);
    release(next);
    release(counts);
    release(packed);
    release(sums);
    release(places);
    release(gathered);
    release(gathered_sorted);
    release(gathered_spare);
    release(whole_sums);
    release(at);
}

}  // namespace kelm::cater
