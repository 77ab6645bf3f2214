// Stable sort of (total-order key, weight) pairs: one scatter pass by a
// monotone value-to-bucket map, then a sort of each bucket while it sits in
// the first-level cache. Buckets of a few pairs are sorted by rank counting
// (no data-dependent branch); large buckets (skewed or tied data) are split
// again by their own value range, and an LSD radix sort takes what cannot be
// split. Stability makes the order of equal values (and so the interpolated
// cuts) the same on every run and thread.
#include "cater/pair_sort.hpp"

#include "cater/kernel_scratch.hpp"
#include "cater/pair_sort_tuning.hpp"
#include "cater/rank_sort.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace kelm::cater {
namespace {

// 11-bit digits: six passes over 64 bits, with six histograms that fit the
// first-level cache together.
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned N_DIGIT_VALUES = 1u << DIGIT_BITS;
constexpr unsigned N_PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;

// LSD radix sort, skipping every digit that all keys share: the fallback for
// buckets that a value split cannot divide (a range too narrow to scale).
template <class Count>
std::span<KeyedPair> radix_sort(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch) {
    const std::size_t n = pairs.size();
    std::vector<std::array<Count, N_DIGIT_VALUES>> counts(N_PASSES);
    for (const KeyedPair& p : pairs) {
        const std::uint64_t key = p.key;
        for (unsigned pass = 0; pass < N_PASSES; ++pass)
            ++counts[pass][(key >> (pass * DIGIT_BITS)) & (N_DIGIT_VALUES - 1)];
    }
    KeyedPair* from = pairs.data();
    KeyedPair* to = scratch.data();
    for (unsigned pass = 0; pass < N_PASSES; ++pass) {
        auto& c = counts[pass];
        const unsigned shift = pass * DIGIT_BITS;
        if (c[(from[0].key >> shift) & (N_DIGIT_VALUES - 1)] == n) continue;
        Count offset = 0;
        for (unsigned b = 0; b < N_DIGIT_VALUES; ++b) {
            Count count = c[b];
            c[b] = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const KeyedPair p = from[i];
            to[c[(p.key >> shift) & (N_DIGIT_VALUES - 1)]++] = p;
        }
        std::swap(from, to);
    }
    return {from, n};
}

ValueRange finite_range(std::span<const KeyedPair> pairs) {
    ValueRange r;
    for (const KeyedPair& p : pairs) {
        const double v = value_of_key(p.key);
        const bool finite = v - v == 0.0;
        r.lo = finite && v < r.lo ? v : r.lo;
        r.hi = finite && v > r.hi ? v : r.hi;
    }
    return r;
}

bool all_keys_equal(std::span<const KeyedPair> pairs) {
    const std::uint64_t first = pairs[0].key;
    std::uint64_t differ = 0;
    for (const KeyedPair& p : pairs) differ |= p.key ^ first;
    return differ == 0;
}

using SplitLevel = KernelScratch::SplitLevel;
static_assert(tuning::MAX_DEPTH <= MAX_SPLIT_DEPTH);

std::uint32_t bucket_count(std::size_t n) {
    const std::size_t wanted = std::max<std::size_t>(1, n / tuning::BUCKET_FILL);
    return static_cast<std::uint32_t>(std::min<std::size_t>(wanted, tuning::MAX_BUCKETS));
}

// Stable scatter of `in` into `out` by bucket; returns the bucket starts
// (n_buckets + 1 entries) in `starts`.
void scatter_by_bucket(std::span<const KeyedPair> in, KeyedPair* out, const BucketMap& map, SplitLevel& bs) {
    const std::size_t n = in.size();
    const std::uint32_t n_buckets = map.n_buckets();
    std::vector<std::uint32_t>& bucket_of = bs.bucket_of;
    std::vector<std::uint32_t>& starts = bs.starts;
    if (bucket_of.size() < n) bucket_of.resize(n);
    starts.assign(std::size_t{n_buckets} + 1, 0);
    std::uint32_t* counts = starts.data() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t b = map(value_of_key(in[i].key));
        bucket_of[i] = b;
        ++counts[b];
    }
    for (std::uint32_t b = 0; b < n_buckets; ++b) starts[b + 1] += starts[b];
    // Scatter with a running copy of the starts, so that `starts` survives.
    bs.next.assign(starts.begin(), starts.end() - 1);
    std::uint32_t* next = bs.next.data();
    for (std::size_t i = 0; i < n; ++i) out[next[bucket_of[i]]++] = in[i];
}

void sort_split(std::span<KeyedPair> in, std::span<KeyedPair> out, std::span<KeyedPair> scratch, unsigned depth);

void sort_run(std::span<KeyedPair> in, std::span<KeyedPair> out, std::span<KeyedPair> scratch, unsigned depth) {
    const std::size_t n = in.size();
    if (n <= std::min(tuning::RANK_LIMIT, RANK_SORT_MAX)) {
        rank_sort(in, out);
        return;
    }
    if (all_keys_equal(in)) {
        std::copy(in.begin(), in.end(), out.begin());
        return;
    }
    sort_split(in, out, scratch, depth);
}

// A large run: split it by its own value range and sort the parts; when the
// split makes no progress (a range too narrow to scale), radix sort.
void sort_split(std::span<KeyedPair> in, std::span<KeyedPair> out, std::span<KeyedPair> scratch, unsigned depth) {
    const std::size_t n = in.size();
    const BucketMap map(finite_range(in), bucket_count(n));
    if (depth < tuning::MAX_DEPTH && map.n_buckets() > 1) {
        SplitLevel& bs = thread_scratch().split[depth];
        scatter_by_bucket(in, scratch.data(), map, bs);
        const std::vector<std::uint32_t>& starts = bs.starts;
        const std::uint32_t largest = [&] {
            std::uint32_t m = 0;
            for (std::size_t b = 0; b + 1 < starts.size(); ++b) m = std::max(m, starts[b + 1] - starts[b]);
            return m;
        }();
        if (largest < n) {
            for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
                const std::size_t lo = starts[b], len = starts[b + 1] - starts[b];
                if (len == 0) continue;
                sort_run(scratch.subspan(lo, len), out.subspan(lo, len), in.subspan(lo, len), depth + 1);
            }
            return;
        }
    }
    std::copy(in.begin(), in.end(), scratch.begin());
    std::span<KeyedPair> sorted = radix_sort<std::uint32_t>(scratch.first(n), in);
    std::copy(sorted.begin(), sorted.end(), out.begin());
}

}  // namespace

BucketMap::BucketMap(ValueRange range, std::uint32_t n_buckets) : last_(n_buckets == 0 ? 0 : n_buckets - 1) {
    if (!(range.lo <= range.hi)) return;  // no finite value: everything in bucket 0
    lo_ = range.lo;
    hi_ = range.hi;
    half_lo_ = lo_ * 0.5;
    const double half_width = hi_ * 0.5 - half_lo_;
    const double scale = static_cast<double>(last_ + 1) / half_width;
    // A zero or subnormal-narrow width gives no usable (finite) scale.
    if (half_width > 0.0 && std::isfinite(scale)) scale_ = scale;
}

BucketMap BucketMap::by_key(std::uint64_t lo_key, std::uint64_t hi_key, std::uint32_t n_buckets) {
    BucketMap map;
    map.by_key_ = true;
    map.last_ = n_buckets == 0 ? 0 : n_buckets - 1;
    map.lo_key_ = lo_key;
    map.hi_key_ = hi_key < lo_key ? lo_key : hi_key;
    // The smallest shift that fits the key span into the buckets.
    const std::uint64_t span = map.hi_key_ - map.lo_key_;
    while (map.shift_ < 63 && (span >> map.shift_) > map.last_) ++map.shift_;
    return map;
}

void sort_bucket(std::span<KeyedPair> in, std::span<KeyedPair> out, std::span<KeyedPair> scratch) {
    sort_run(in, out, scratch, 1);
}

std::span<KeyedPair> radix_sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch) {
    if (pairs.empty()) return pairs;
    if (pairs.size() <= std::numeric_limits<std::uint32_t>::max())
        return radix_sort<std::uint32_t>(pairs, scratch.first(pairs.size()));
    return radix_sort<std::size_t>(pairs, scratch.first(pairs.size()));
}

std::span<KeyedPair> sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch, ValueRange range) {
    const std::size_t n = pairs.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) return radix_sort<std::size_t>(pairs, scratch.first(n));
    if (n <= std::min(tuning::RANK_LIMIT, RANK_SORT_MAX)) {
        rank_sort(pairs, scratch.first(n));
        return scratch.first(n);
    }
    // The first split by the given range (the pairs' own would need a pass),
    // then as any large run.
    const BucketMap map(range, bucket_count(n));
    KernelScratch& ks = thread_scratch();
    SplitLevel& bs = ks.split[0];
    scatter_by_bucket(pairs, scratch.data(), map, bs);
    KeyedPair* spare = at_least(ks.split_spare, n);
    for (std::size_t b = 0; b + 1 < bs.starts.size(); ++b) {
        const std::size_t first = bs.starts[b], count = bs.starts[b + 1] - first;
        if (count != 0) sort_run(scratch.subspan(first, count), pairs.subspan(first, count), {spare, count}, 1);
    }
    return pairs;
}

}  // namespace kelm::cater
