// Cuts for integer weights without sorting every pair. Private to src/cater.
//
// When every usable weight is a non-negative integer and the total stays
// below 2^53, every running sum is an exact integer whatever the order of
// the additions: the sum through pair j is the sum of the weights of pairs
// 0..j, so the shares c_j = S_j / W are those of the fully sorted sequence,
// bit for bit. The sums never decrease, so the first pair reaching a level
// lies in the first bucket (of a monotone value split) whose exact sum
// reaches it; only those buckets, and the one before each for v[m-1], are
// gathered and sorted.
#pragma once

#include "cater/cater.hpp"
#include "cater/vector_rows.hpp"
#include "cater/pair_sort.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelm::cater {

// True for a weight this path takes: an integer in [0, 2^53) (-0.0 too).
// (w + 2^52) - 2^52 rounds w to an integer, so it gives w back exactly when w
// is one; from 2^52 on every float is an integer.
inline bool exact_weight(double w) {
    constexpr double TWO_52 = 4503599627370496.0;
    return w >= 0.0 && w < 2.0 * TWO_52 && (w >= TWO_52 || (w + TWO_52) - TWO_52 == w);
}

#if defined(__x86_64__)
namespace avx512 {
// The exact_weight test on eight weights at once (same operations).
KELM_AVX512 inline __mmask8 exact_lanes(__m512d w) {
    const __m512d two_52 = _mm512_set1_pd(4503599627370496.0);
    const __m512d two_53 = _mm512_set1_pd(9007199254740992.0);
    const __mmask8 in_range = _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_GE_OQ) &
                              _mm512_cmp_pd_mask(w, two_53, _CMP_LT_OQ);
    const __m512d rounded = _mm512_sub_pd(_mm512_add_pd(w, two_52), two_52);
    const __mmask8 whole = _mm512_cmp_pd_mask(w, two_52, _CMP_GE_OQ) | _mm512_cmp_pd_mask(rounded, w, _CMP_EQ_OQ);
    return static_cast<__mmask8>(in_range & whole);
}

}  // namespace avx512
#endif

enum class ExactOutcome : std::uint8_t {
    Done,      // `cuts` holds the cuts (none for n_cat < 2 or no usable row)
    NotExact,  // a usable weight is not exact, the total reaches 2^53, or the
               // column changed between two passes over it (memory its owner
               // writes while we read it):
               // take the sorting path (which finds every error itself)
};

// What the pass over the group column found, once it ran to the end.
struct ExactScan {
    std::size_t n_usable = 0;
    bool saw_nan = false;  // some value is NaN (null rows included)
};

// Cuts of the group column when every usable weight is exact_weight. Reads
// the inputs only; `weights` has one entry per row, a byte mask one byte per
// row, and there are at most 2^32 - 1 rows (the caller checks). On Done,
// `scan` is filled in. The errors are the sorting path's, for the same
// input: a zero total, and (a guard) a level no share reaches.
Result<ExactOutcome> exact_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                                std::uint32_t n_cat, std::vector<double>& cuts, ExactScan& scan);

}  // namespace kelm::cater
