// Bucket sizes of the pair sort and of the integer-weight path. Private to
// src/cater. Measured on normal, skewed and tied columns of 10^3 to 10^6
// rows (docs/performance.md); none of them changes a result, only the speed.
#pragma once

#include <cstddef>

namespace kelm::cater::tuning {

// Pairs per bucket aimed at by the sort's first split (on average; skew
// makes some buckets larger).
inline constexpr std::size_t BUCKET_FILL = 8;
// Rows per bucket of the integer-weight path's histogram...
inline constexpr std::size_t EXACT_FILL = 32;
// ... but at least n / EXACT_SMALL_FILL buckets, up to EXACT_SMALL_CAP, so
// that small columns gather few rows.
inline constexpr std::size_t EXACT_SMALL_FILL = 4;
inline constexpr std::size_t EXACT_SMALL_CAP = 4096;
// Upper bound of every bucket count (the histogram stays in L1/L2).
inline constexpr std::size_t MAX_BUCKETS = std::size_t{1} << 18;
// Runs up to this long are sorted by rank counting.
inline constexpr std::size_t RANK_LIMIT = 32;
// Value splits before a run goes to the radix sort.
inline constexpr unsigned MAX_DEPTH = 4;

}  // namespace kelm::cater::tuning
