// Rank counting: pair i goes to the position equal to the number of pairs
// with a smaller key, plus the number of earlier pairs with the same key.
// The AVX-512 form ranks eight pairs per compare; the CPU is asked once.
#include "cater/rank_sort.hpp"

#include "base/cpu_features.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelm::cater {
namespace {

void rank_sort_portable(std::span<const KeyedPair> in, std::span<KeyedPair> out) {
    const std::size_t n = in.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = in[i].key;
        std::size_t rank = 0;
        for (std::size_t j = 0; j < i; ++j) rank += in[j].key <= key;
        for (std::size_t j = i + 1; j < n; ++j) rank += in[j].key < key;
        out[rank] = in[i];
    }
}

#if defined(__x86_64__)
// Eight ranks at a time: lanes hold the keys of pairs i..i+7; every pair j is
// compared with all of them. For j before the lanes, "key_j <= key_i" is
// "key_j < key_i + 1" (no usable key is all ones, which would be a NaN), so
// one compare per (j, lane block) suffices; only the j inside the block need
// a lane mask. Padding keys are all ones: never below a real key.
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,popcnt"))) void rank_sort_avx512(
    std::span<const KeyedPair> in, std::span<KeyedPair> out) {
    const std::size_t n = in.size();
    alignas(64) std::uint64_t keys[RANK_SORT_MAX + 8];
    alignas(64) std::uint64_t ranks[RANK_SORT_MAX + 8];
    for (std::size_t i = 0; i < n; ++i) keys[i] = in[i].key;
    const std::size_t n_blocks = (n + 7) / 8;
    for (std::size_t i = n; i < n_blocks * 8; ++i) keys[i] = ~std::uint64_t{0};
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i lane = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    for (std::size_t block = 0; block < n_blocks; ++block) {
        const std::size_t first = block * 8;
        const __m512i k = _mm512_load_si512(keys + first);
        const __m512i k_plus = _mm512_add_epi64(k, one);
        __m512i rank = _mm512_setzero_si512();
        // j before the block: counts when key_j <= key_i.
        for (std::size_t j = 0; j < first; ++j) {
            const __mmask8 m = _mm512_cmplt_epu64_mask(_mm512_set1_epi64(static_cast<long long>(keys[j])), k_plus);
            rank = _mm512_mask_add_epi64(rank, m, rank, one);
        }
        // j inside the block: <= for lanes after j, < for the others.
        const std::size_t block_end = first + 8 < n ? first + 8 : n;
        for (std::size_t j = first; j < block_end; ++j) {
            const __m512i kj = _mm512_set1_epi64(static_cast<long long>(keys[j]));
            const __mmask8 after = _mm512_cmpgt_epi64_mask(lane, _mm512_set1_epi64(static_cast<long long>(j - first)));
            const __mmask8 le = _mm512_cmplt_epu64_mask(kj, k_plus);
            const __mmask8 lt = _mm512_cmplt_epu64_mask(kj, k);
            rank = _mm512_mask_add_epi64(rank, static_cast<__mmask8>((le & after) | (lt & ~after)), rank, one);
        }
        // j after the block: counts when key_j < key_i.
        for (std::size_t j = block_end; j < n; ++j) {
            const __mmask8 m = _mm512_cmplt_epu64_mask(_mm512_set1_epi64(static_cast<long long>(keys[j])), k);
            rank = _mm512_mask_add_epi64(rank, m, rank, one);
        }
        _mm512_store_si512(ranks + first, rank);
    }
    for (std::size_t i = 0; i < n; ++i) out[ranks[i]] = in[i];
}
#endif

}  // namespace

void rank_sort(std::span<const KeyedPair> in, std::span<KeyedPair> out) {
#if defined(__x86_64__)
    if (cpu::has_avx512()) {
        rank_sort_avx512(in, out);
        return;
    }
#endif
    rank_sort_portable(in, out);
}

}  // namespace kelm::cater
