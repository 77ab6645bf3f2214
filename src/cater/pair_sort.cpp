// Stable LSD radix sort of total-order keys. The key is already an unsigned
// radix key, so no comparison sort is needed; stability makes the order of
// equal values (and so the interpolated cuts) the same on every run and thread.
#include "cater/pair_sort.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kelm::cater {
namespace {

// 11-bit digits: six passes over 64 bits, with six histograms that fit the
// first-level cache together (measured faster than 8-bit and 16-bit digits
// at 10^5 pairs).
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned N_BUCKETS = 1u << DIGIT_BITS;
constexpr unsigned N_PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
// Below this size the histogram set-up costs more than it saves.
constexpr std::size_t INSERTION_LIMIT = 64;

void insertion_sort(std::span<KeyedPair> pairs) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        KeyedPair moving = pairs[i];
        std::size_t j = i;
        while (j > 0 && pairs[j - 1].key > moving.key) {
            pairs[j] = pairs[j - 1];
            --j;
        }
        pairs[j] = moving;
    }
}

template <class Count>
std::span<KeyedPair> radix_sort(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch) {
    const std::size_t n = pairs.size();
    std::vector<std::array<Count, N_BUCKETS>> counts(N_PASSES);
    for (const KeyedPair& p : pairs) {
        const std::uint64_t key = p.key;
        for (unsigned pass = 0; pass < N_PASSES; ++pass) ++counts[pass][(key >> (pass * DIGIT_BITS)) & (N_BUCKETS - 1)];
    }
    KeyedPair* from = pairs.data();
    KeyedPair* to = scratch.data();
    for (unsigned pass = 0; pass < N_PASSES; ++pass) {
        auto& c = counts[pass];
        const unsigned shift = pass * DIGIT_BITS;
        // A digit shared by every key leaves the order unchanged: skip it.
        if (c[(from[0].key >> shift) & (N_BUCKETS - 1)] == n) continue;
        Count offset = 0;
        for (unsigned b = 0; b < N_BUCKETS; ++b) {
            Count count = c[b];
            c[b] = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const KeyedPair p = from[i];
            to[c[(p.key >> shift) & (N_BUCKETS - 1)]++] = p;
        }
        std::swap(from, to);
    }
    return {from, n};
}

}  // namespace

std::span<KeyedPair> sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch) {
    if (pairs.size() < INSERTION_LIMIT) {
        insertion_sort(pairs);
        return pairs;
    }
    if (pairs.size() <= std::numeric_limits<std::uint32_t>::max())
        return radix_sort<std::uint32_t>(pairs, scratch.first(pairs.size()));
    return radix_sort<std::size_t>(pairs, scratch.first(pairs.size()));
}

}  // namespace kelm::cater
