// Stable LSD radix sort of total-order keys. The key is already an unsigned
// radix key, so no comparison sort is needed; stability makes the order of
// equal values (and so the interpolated cuts) the same on every run and thread.
#include "cater/pair_sort.hpp"

#include <algorithm>
#include <array>

namespace kelm::cater {
namespace {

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

}  // namespace

void sort_pairs(std::vector<KeyedPair>& pairs, std::vector<KeyedPair>& scratch) {
    const std::size_t n = pairs.size();
    if (n < INSERTION_LIMIT) {
        insertion_sort(pairs);
        return;
    }
    // Bucket counts of every digit in one read pass. Counts fit in 32 bits
    // only up to 4G rows; use the machine word.
    std::vector<std::array<std::size_t, N_BUCKETS>> counts(N_PASSES);
    for (auto& c : counts) c.fill(0);
    for (const KeyedPair& p : pairs) {
        std::uint64_t key = p.key;
        for (unsigned pass = 0; pass < N_PASSES; ++pass) ++counts[pass][(key >> (pass * DIGIT_BITS)) & (N_BUCKETS - 1)];
    }
    scratch.resize(n);
    KeyedPair* from = pairs.data();
    KeyedPair* to = scratch.data();
    for (unsigned pass = 0; pass < N_PASSES; ++pass) {
        auto& c = counts[pass];
        const unsigned shift = pass * DIGIT_BITS;
        // A digit shared by every key leaves the order unchanged: skip it.
        if (c[(from[0].key >> shift) & (N_BUCKETS - 1)] == n) continue;
        std::size_t offset = 0;
        for (unsigned b = 0; b < N_BUCKETS; ++b) {
            std::size_t count = c[b];
            c[b] = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const KeyedPair p = from[i];
            to[c[(p.key >> shift) & (N_BUCKETS - 1)]++] = p;
        }
        std::swap(from, to);
    }
    if (from != pairs.data()) pairs.swap(scratch);  // the sorted run ended in the scratch buffer
}

}  // namespace kelm::cater
