// Binning one column by the kept cuts: for each row the smallest k with
// value <= cuts[k], or the last bin. When the cuts strictly ascend and none
// is NaN that is the number of cuts below the value, which is counted with
// vector compares (AVX-512 when the CPU has it); bisection for many cuts, and
// for every other cut list bisection over their running maximum, which finds
// the same first match.
#include "cater/cater.hpp"

#include "cater/column_access.hpp"
#include "base/cpu_features.hpp"
#include "cater/vector_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>


namespace kelm {
namespace {

using cater::BitmapNulls;
using cater::ByteNulls;
using cater::NoNulls;

// Counting equals the literal scan only for strictly ascending cuts without
// NaN. (A NaN anywhere in two or more cuts already breaks the strict ascent;
// a single NaN cut does not, and no value is <= NaN: the last bin.)
bool countable(std::span<const double> cuts) {
    for (std::size_t i = 1; i < cuts.size(); ++i)
        if (!(cuts[i - 1] < cuts[i])) return false;
    return cuts.empty() || !std::isnan(cuts[0]);
}

enum class BinMethod { Count, Bisect, FirstMatch };

// For cuts that may fall or hold NaN: the running maximum of the non-NaN cuts
// (NaN until the first one). The first k with x <= running[k] is the first k
// with x <= cuts[k]: the maximum there is some cuts[j], j <= k, and x <= cuts[j]
// for a j < k would have matched running[j] already. The running maximum never
// falls, so a bisection finds it; a scan of every cut per row took seconds
// (10^6 rows against the 6x10^4 cuts that one -inf row among the group values
// leaves unordered, behind a NaN cut).
std::vector<double> running_max(std::span<const double> cuts) {
    std::vector<double> running(cuts.size());
    double max = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (!std::isnan(cuts[i]) && (std::isnan(max) || cuts[i] > max)) max = cuts[i];
        running[i] = max;
    }
    return running;
}

// Up to this many cuts, counting the cuts below a value beats bisection.
constexpr std::size_t COUNT_LIMIT = 32;

// below[i] += number of cuts < x[i], for i < n. The comparison is ordered:
// a NaN value counts no cut (its row is overwritten as missing anyway).
void count_below_portable(std::span<const double> cuts, const double* x, std::uint64_t* below, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two rows per instruction; a true lane of the compare is all ones, i.e.
    // -1 as a 64-bit integer, so subtracting it counts the cut.
    for (; i + 2 <= n; i += 2) {
        const __m128d values = _mm_load_pd(x + i);
        __m128i count = _mm_load_si128(reinterpret_cast<const __m128i*>(below + i));
        for (const double cut : cuts)
            count = _mm_sub_epi64(count, _mm_castpd_si128(_mm_cmplt_pd(_mm_set1_pd(cut), values)));
        _mm_store_si128(reinterpret_cast<__m128i*>(below + i), count);
    }
#endif
    for (; i < n; ++i)
        for (const double cut : cuts) below[i] += static_cast<std::uint64_t>(cut < x[i]);
}

#if defined(__x86_64__)
// The same four rows per instruction.
__attribute__((target("avx2"))) void count_below_avx2(std::span<const double> cuts, const double* x,
                                                      std::uint64_t* below, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d values = _mm256_load_pd(x + i);
        __m256i count = _mm256_load_si256(reinterpret_cast<const __m256i*>(below + i));
        for (const double cut : cuts)
            count = _mm256_sub_epi64(count, _mm256_castpd_si256(_mm256_cmp_pd(_mm256_set1_pd(cut), values, _CMP_LT_OQ)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(below + i), count);
    }
    for (; i < n; ++i)
        for (const double cut : cuts) below[i] += static_cast<std::uint64_t>(cut < x[i]);
}
#endif

// Counting the cuts below each value, a block of rows at a time: the values
// are converted once per block, then compared with every cut.
template <class V, class N>
void bin_rows_counting(const V* values, N is_null, std::size_t n_rows, std::span<const double> cuts,
                       std::uint32_t missing_code, std::uint32_t* codes) {
    constexpr std::size_t BLOCK = 256;
    alignas(64) double x[BLOCK];
    alignas(64) std::uint64_t below[BLOCK];
#if defined(__x86_64__)
    const bool avx2 = cpu::has_avx2();
#endif
    for (std::size_t start = 0; start < n_rows; start += BLOCK) {
        const std::size_t n = std::min(BLOCK, n_rows - start);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<double>(values[start + i]);
            below[i] = 0;
        }
#if defined(__x86_64__)
        if (avx2) {
            count_below_avx2(cuts, x, below, n);
        } else {
            count_below_portable(cuts, x, below, n);
        }
#else
        count_below_portable(cuts, x, below, n);
#endif
        for (std::size_t i = 0; i < n; ++i) {
            const bool missing = std::isnan(x[i]) || is_null(start + i);
            codes[start + i] = missing ? missing_code : static_cast<std::uint32_t>(below[i]);
        }
    }
}

#if defined(__x86_64__)
using cater::avx512::first_lanes;
using cater::avx512::load_values;
using cater::avx512::null_lanes;
using cater::avx512::null_lanes_tail;

// Eight rows per step: compare masks count the cuts below each value into
// eight 32-bit lanes, which are stored as the codes. Sixteen rows per loop,
// so that the masked adds of one half do not wait for the other's.
template <class V, class N>
KELM_AVX512 void bin_rows_counting_avx512(const V* values, N is_null, std::size_t n_rows, std::span<const double> cuts,
                                          std::uint32_t missing_code, std::uint32_t* codes) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i missing = _mm256_set1_epi32(static_cast<int>(missing_code));
    std::size_t r = 0;
    for (; r + 16 <= n_rows; r += 16) {
        const __m512d x0 = load_values(values + r, 0xFF);
        const __m512d x1 = load_values(values + r + 8, 0xFF);
        __m256i count0 = _mm256_setzero_si256(), count1 = _mm256_setzero_si256();
        for (const double cut : cuts) {
            const __m512d c = _mm512_set1_pd(cut);
            count0 = _mm256_mask_add_epi32(count0, _mm512_cmp_pd_mask(c, x0, _CMP_LT_OQ), count0, one);
            count1 = _mm256_mask_add_epi32(count1, _mm512_cmp_pd_mask(c, x1, _CMP_LT_OQ), count1, one);
        }
        const __mmask8 absent0 = static_cast<__mmask8>(null_lanes(is_null, r) | _mm512_cmp_pd_mask(x0, x0, _CMP_UNORD_Q));
        const __mmask8 absent1 =
            static_cast<__mmask8>(null_lanes(is_null, r + 8) | _mm512_cmp_pd_mask(x1, x1, _CMP_UNORD_Q));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + r), _mm256_mask_mov_epi32(count0, absent0, missing));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + r + 8), _mm256_mask_mov_epi32(count1, absent1, missing));
    }
    for (; r < n_rows; r += 8) {
        const std::size_t n = std::min<std::size_t>(8, n_rows - r);
        const __mmask8 lanes = first_lanes(n);
        const __m512d x = load_values(values + r, lanes);
        __m256i count = _mm256_setzero_si256();
        for (const double cut : cuts)
            count = _mm256_mask_add_epi32(count, _mm512_cmp_pd_mask(_mm512_set1_pd(cut), x, _CMP_LT_OQ), count, one);
        const __mmask8 nulls = n == 8 ? null_lanes(is_null, r) : null_lanes_tail(is_null, r, n);
        const __mmask8 absent = static_cast<__mmask8>(nulls | _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q));
        _mm256_mask_storeu_epi32(codes + r, lanes, _mm256_mask_mov_epi32(count, absent, missing));
    }
}
#endif

template <BinMethod METHOD, class V, class N>
void bin_rows(const V* values, N is_null, std::size_t n_rows, std::span<const double> cuts, std::uint32_t last_bin,
              std::uint32_t missing_code, std::uint32_t* codes) {
    if constexpr (METHOD == BinMethod::Count) {
#if defined(__x86_64__)
        if (cpu::has_avx512()) {
            bin_rows_counting_avx512(values, is_null, n_rows, cuts, missing_code, codes);
            return;
        }
#endif
        bin_rows_counting(values, is_null, n_rows, cuts, missing_code, codes);
        return;
    }
    std::vector<double> running;
    std::span<const double> sorted = cuts;
    std::size_t first = 0;  // cuts before it are NaN and match nothing
    if constexpr (METHOD == BinMethod::FirstMatch) {
        running = running_max(cuts);
        while (first < running.size() && std::isnan(running[first])) ++first;
        sorted = running;
    }
    const double* begin = sorted.data() + first;
    const double* end = sorted.data() + sorted.size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = static_cast<double>(values[r]);
        const double* match = std::lower_bound(begin, end, x);
        const bool none = match == end && METHOD == BinMethod::FirstMatch;
        const std::uint32_t code = none ? last_bin : static_cast<std::uint32_t>(match - sorted.data());
        codes[r] = (std::isnan(x) || is_null(r)) ? missing_code : code;
    }
}

}  // namespace

Codes bin_cont(const ColValues& values, const NullMask& null_mask, std::span<const double> cuts,
               std::uint32_t n_labels, std::uint32_t missing_code) {
    Codes codes(values.length);
    const std::uint32_t last_bin = n_labels == 0 ? 0 : n_labels - 1;
    const BinMethod method = !countable(cuts)               ? BinMethod::FirstMatch
                             : cuts.size() <= COUNT_LIMIT ? BinMethod::Count
                                                          : BinMethod::Bisect;
    cater::with_values(values, [&](const auto* v) {
        cater::with_nulls(null_mask, [&](auto is_null) {
            switch (method) {
                case BinMethod::Count:
                    bin_rows<BinMethod::Count>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
                case BinMethod::Bisect:
                    bin_rows<BinMethod::Bisect>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
                case BinMethod::FirstMatch:
                    bin_rows<BinMethod::FirstMatch>(v, is_null, values.length, cuts, last_bin, missing_code, codes.data());
                    break;
            }
        });
    });
    return codes;
}

}  // namespace kelm
