// Eight rows at a time under AVX-512: the null rows of each mask form as a
// lane mask, and the values as eight 64-bit floats. Private to src/cater;
// only for functions compiled with KELM_AVX512 and called after
// cpu::has_avx512().
#pragma once

#if defined(__x86_64__)

#include "cater/column_access.hpp"

#include <immintrin.h>

#include <cstdint>

#define KELM_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")))

namespace kelm::cater::avx512 {

// The null rows among rows r..r+7, all of which exist.
KELM_AVX512 inline __mmask8 null_lanes(NoNulls, std::size_t) { return 0; }
KELM_AVX512 inline __mmask8 null_lanes(ByteNulls nulls, std::size_t r) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(nulls.bytes + r));
    return static_cast<__mmask8>(_mm_test_epi8_mask(bytes, bytes));
}
KELM_AVX512 inline __mmask8 null_lanes(BitmapNulls nulls, std::size_t r) {
    // Rows r..r+7 lie in the byte of bit offset+r and, unless that bit starts
    // its byte, the next one; both are inside the bitmap.
    const std::uint64_t bit = nulls.offset + r;
    const unsigned shift = bit & 7;
    unsigned valid = nulls.bits[bit >> 3];
    if (shift != 0) valid |= static_cast<unsigned>(nulls.bits[(bit >> 3) + 1]) << 8;
    return static_cast<__mmask8>(~(valid >> shift));
}
// The null rows among the n (< 8) rows from r.
template <class N>
KELM_AVX512 inline __mmask8 null_lanes_tail(N is_null, std::size_t r, std::size_t n) {
    unsigned m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<unsigned>(is_null(r + i)) << i;
    return static_cast<__mmask8>(m);
}

// Rows r.. of `lanes` (zero elsewhere; nothing outside them is read).
KELM_AVX512 inline __m512d load_values(const double* v, __mmask8 lanes) { return _mm512_maskz_loadu_pd(lanes, v); }
// Rounds to nearest, as static_cast does.
KELM_AVX512 inline __m512d load_values(const std::int64_t* v, __mmask8 lanes) {
    return _mm512_cvtepi64_pd(_mm512_maskz_loadu_epi64(lanes, v));
}

// The lanes of the first n (<= 8) rows.
inline __mmask8 first_lanes(std::size_t n) { return static_cast<__mmask8>((1u << n) - 1); }

}  // namespace kelm::cater::avx512

#endif
