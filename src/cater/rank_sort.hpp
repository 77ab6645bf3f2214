// Stable sort of a short run of pairs by counting, for each pair, the pairs
// that precede it in the sorted order. No data-dependent branch, so it runs
// at a fixed cost on any input; the cost grows with the square of the run.
#pragma once

#include "cater/pair_sort.hpp"

#include <span>

namespace kelm::cater {

// Largest run rank_sort accepts.
inline constexpr std::size_t RANK_SORT_MAX = 64;

// Writes `in` (at most RANK_SORT_MAX pairs) sorted by key into `out` (same
// length, not overlapping `in`); equal keys keep their input order.
void rank_sort(std::span<const KeyedPair> in, std::span<KeyedPair> out);

}  // namespace kelm::cater
