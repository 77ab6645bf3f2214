// The per-thread scratch pool of count arrays (at most 2 kept, within the
// thread's cap of base/thread_cache.hpp). Private to src/corr: the counting
// takes arrays from it and drain_cells hands them back. Arrays are moved in
// and out, so a nested count on the same thread takes arrays of its own; each
// thread has its own pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelm {

// ---------------------------------------------------------------------------
// Per-thread scratch pool of count arrays (at most 2 kept)

// An array of exactly n zeros: the most recently recycled array of this
// thread's pool (keeping its capacity), or a new one.
std::vector<std::uint32_t> take_scratch(std::size_t n);
// Hands an array back to this thread's pool; it is freed when the pool
// already holds 2 arrays or it does not fit under the thread's cap.
void recycle_scratch(std::vector<std::uint32_t>&& array);
// Number of arrays in this thread's pool (0..2).
std::size_t scratch_pool_size();

namespace detail {
// recycle_scratch for an array whose every element is already zero: the next
// take_scratch of at most its length needs no clearing.
void recycle_zeroed_scratch(std::vector<std::uint32_t>&& array);
// Hands back an all-zero flag array for the next dense count.
void recycle_touched_blocks(std::vector<std::uint8_t>&& flags);
}  // namespace detail

}  // namespace kelm
