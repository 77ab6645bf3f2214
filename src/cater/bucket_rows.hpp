// Value buckets of a group column's rows: how many, the value range they
// span (from a sample of rows), and the bucket of every row. Private to
// src/cater.
#pragma once

#include "cater/column_access.hpp"
#include "base/cpu_features.hpp"
#include "cater/pair_sort.hpp"
#include "cater/pair_sort_tuning.hpp"
#include "cater/vector_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kelm::cater {

// Buckets for n rows: few rows per bucket while the histogram stays small
// (so that the gathered buckets hold few rows), tuning::EXACT_FILL per
// bucket beyond.
inline std::uint32_t bucket_count_for_rows(std::size_t n_rows) {
    const std::size_t small = std::min(n_rows / tuning::EXACT_SMALL_FILL, tuning::EXACT_SMALL_CAP);
    return static_cast<std::uint32_t>(
        std::clamp<std::size_t>(std::max(small, n_rows / tuning::EXACT_FILL), 1, tuning::MAX_BUCKETS));
}

// Calls f(row) for up to 256 evenly spread rows: enough to pick a bucket
// map. (Values outside the sample's range go to the end buckets, so any
// sample gives a valid map; a poor one only makes those buckets large.)
inline constexpr std::size_t N_SAMPLES = 256;
template <class F>
void for_sampled_rows(std::size_t n_rows, F&& f) {
    const std::size_t n_samples = std::min(n_rows, N_SAMPLES);
    for (std::size_t k = 0; k < n_samples; ++k) f(k * n_rows / n_samples);
}

// Usable values of the sampled rows.
struct ValueSample {
    double values[N_SAMPLES];
    std::size_t n = 0;
    void add(double x) { values[n++] = x; }
};

// The map for n_buckets buckets that spreads the sample more evenly: linear
// in the value, unless the sample piles up in a few of its buckets (a
// skewed column), where the map linear in the key spreads it better.
BucketMap choose_map(const ValueSample& sample, std::uint32_t n_buckets);

template <class V, class N>
BucketMap sampled_map(const V* v, N is_null, std::size_t n_rows, std::uint32_t n_buckets) {
    ValueSample sample;
    for_sampled_rows(n_rows, [&](std::size_t r) {
        const double x = static_cast<double>(v[r]);
        if (!std::isnan(x) && !is_null(r)) sample.add(x);
    });
    return choose_map(sample, n_buckets);
}

#if defined(__x86_64__)
namespace avx512 {
// The map's operations in its order, on eight values: the same buckets.
struct VectorMap {
    bool by_key;
    __m512d lo, hi, half, half_lo, scale;
    __m512i lo_key, hi_key, sign;
    __m128i shift;
    __m256i last;
    KELM_AVX512 explicit VectorMap(const BucketMap& map)
        : by_key(map.by_key()),
          lo(_mm512_set1_pd(map.lo())),
          hi(_mm512_set1_pd(map.hi())),
          half(_mm512_set1_pd(0.5)),
          half_lo(_mm512_set1_pd(map.half_lo())),
          scale(_mm512_set1_pd(map.scale())),
          lo_key(_mm512_set1_epi64(static_cast<long long>(map.lo_key()))),
          hi_key(_mm512_set1_epi64(static_cast<long long>(map.hi_key()))),
          sign(_mm512_set1_epi64(static_cast<long long>(SIGN_BIT))),
          shift(_mm_cvtsi64_si128(static_cast<long long>(map.shift()))),
          last(_mm256_set1_epi32(static_cast<int>(map.last()))) {}
    KELM_AVX512 __m256i operator()(__m512d x) const {
        if (by_key) {
            // total_order_key: flip every bit of a negative, the sign of the
            // rest. (The all-lanes masked forms: GCC 12 warns about the
            // unmasked ones' undefined pass-through operand.)
            constexpr __mmask8 ALL = 0xFF;
            const __m512i bits = _mm512_castpd_si512(x);
            const __m512i key = _mm512_xor_si512(bits, _mm512_or_si512(_mm512_maskz_srai_epi64(ALL, bits, 63), sign));
            const __m512i clamped =
                _mm512_maskz_min_epu64(ALL, _mm512_maskz_max_epu64(ALL, key, lo_key), hi_key);
            const __m512i bucket = _mm512_maskz_srl_epi64(ALL, _mm512_sub_epi64(clamped, lo_key), shift);
            const __m512i capped = _mm512_maskz_min_epu64(ALL, bucket, _mm512_maskz_cvtepu32_epi64(ALL, last));
            return _mm512_maskz_cvtepi64_epi32(ALL, capped);
        }
        const __m512d clamped = _mm512_mask_mov_pd(
            _mm512_mask_mov_pd(x, _mm512_cmp_pd_mask(x, lo, _CMP_LT_OQ), lo), _mm512_cmp_pd_mask(x, hi, _CMP_GT_OQ), hi);
        const __m512d t = _mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(clamped, half), half_lo), scale);
        return _mm256_min_epu32(_mm512_maskz_cvttpd_epu32(0xFF, t), last);
    }
};

}  // namespace avx512
#endif

// Bucket of every row (the spare bucket map.n_buckets() for null and NaN
// rows) and the count of every bucket, spare included (`counts` zeroed,
// n_buckets + 1 entries); returns whether some value is NaN.
template <class V, class N>
bool bucket_rows_portable(const V* v, N is_null, std::size_t n_rows, const BucketMap& map, std::uint32_t* bucket_of,
                          std::uint32_t* counts) {
    const std::uint32_t spare = map.n_buckets();
    bool nan_seen = false;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = static_cast<double>(v[r]);
        const bool nan = std::isnan(x);
        nan_seen |= nan;
        const std::uint32_t b = nan || is_null(r) ? spare : map(x);
        bucket_of[r] = b;
        ++counts[b];
    }
    return nan_seen;
}

#if defined(__x86_64__)
namespace avx512 {
template <class V, class N>
KELM_AVX512 bool bucket_rows_avx512(const V* v, N is_null, std::size_t n_rows, const BucketMap& map,
                                    std::uint32_t* bucket_of, std::uint32_t* counts) {
    const VectorMap vmap(map);
    const __m256i spare = _mm256_set1_epi32(static_cast<int>(map.n_buckets()));
    unsigned nan_seen = 0;
    for (std::size_t r = 0; r < n_rows; r += 8) {
        const std::size_t n = n_rows - r < 8 ? n_rows - r : 8;
        const __mmask8 lanes = first_lanes(n);
        const __m512d x = load_values(v + r, lanes);
        const __mmask8 nan = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
        const __mmask8 nulls = n == 8 ? null_lanes(is_null, r) : null_lanes_tail(is_null, r, n);
        nan_seen |= nan;
        const __m256i b = _mm256_mask_mov_epi32(spare, static_cast<__mmask8>(~nan & ~nulls), vmap(x));
        _mm256_mask_storeu_epi32(bucket_of + r, lanes, b);
        for (std::size_t i = 0; i < n; ++i) ++counts[bucket_of[r + i]];
    }
    return (nan_seen & 0xFF) != 0;
}

}  // namespace avx512
#endif

template <class V, class N>
bool bucket_rows(const V* v, N is_null, std::size_t n_rows, const BucketMap& map, std::uint32_t* bucket_of,
                 std::uint32_t* counts) {
#if defined(__x86_64__)
    if (cpu::has_avx512()) return avx512::bucket_rows_avx512(v, is_null, n_rows, map, bucket_of, counts);
#endif
    return bucket_rows_portable(v, is_null, n_rows, map, bucket_of, counts);
}

}  // namespace kelm::cater
