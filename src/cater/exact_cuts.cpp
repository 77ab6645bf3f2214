// Cuts for integer weights from exact per-bucket sums: one pass builds the
// bucket histogram, one more gathers the few buckets where levels are
// reached, and only those are sorted.
#include "cater/exact_cuts.hpp"

#include "cater/column_access.hpp"
#include "base/cpu_features.hpp"
#include "cater/bucket_levels.hpp"
#include "cater/bucket_rows.hpp"
#include "cater/kernel_scratch.hpp"
#include "cater/pair_sort_tuning.hpp"
#include "cater/vector_rows.hpp"

#include <algorithm>
#include <cmath>

namespace kelm::cater {
namespace {

constexpr std::uint32_t NOT_GATHERED = ~std::uint32_t{0};  // in `next`: a bucket not gathered

// What a few evenly spread rows say: their usable values (to pick the
// bucket map) and whether their weights are all exact.
struct Sample {
    ValueSample values;
    bool exact = true;
};

template <class V, class N>
void sample_rows(const V* v, N is_null, const double* weights, std::size_t n_rows, Sample& s) {
    for_sampled_rows(n_rows, [&](std::size_t r) {
        const double x = static_cast<double>(v[r]);
        if (std::isnan(x) || is_null(r)) return;
        s.exact &= exact_weight(weights[r]);
        s.values.add(x);
    });
}

// The histogram pass's findings besides the histogram.
struct Tally {
    std::size_t n_usable = 0;
    bool saw_nan = false;
    bool exact = true;
};

// Count and weight sum of every bucket; unusable rows go to the spare
// bucket map.n_buckets() (whose sum may be anything).
template <class V, class N>
Tally histogram_portable(const V* v, N is_null, const double* weights, std::size_t n_rows, const BucketMap& map,
                         std::uint32_t* counts, double* sums) {
    Tally t;
    const std::uint32_t spare = map.n_buckets();
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = static_cast<double>(v[r]);
        const double w = weights[r];
        const bool nan = std::isnan(x);
        const bool usable = !nan && !is_null(r);
        t.saw_nan |= nan;
        t.n_usable += usable;
        t.exact &= !usable || exact_weight(w);
        const std::uint32_t b = usable ? map(x) : spare;
        ++counts[b];
        sums[b] += w;
    }
    return t;
}

// Pairs of the gathered buckets, in row order within each bucket.
template <class V, class N>
void gather_portable(const V* v, N is_null, const double* weights, std::size_t n_rows, const BucketMap& map,
                     std::uint32_t* next, const std::uint32_t* ends, KeyedPair* gathered) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const double x = static_cast<double>(v[r]);
        if (std::isnan(x) || is_null(r)) continue;
        const std::uint32_t b = map(x);
        if (next[b] != NOT_GATHERED && next[b] < ends[b]) gathered[next[b]++] = KeyedPair{total_order_key(x), weights[r]};
    }
}

#if defined(__x86_64__)
// Count and weight sum of every bucket in one word each: the sum in the
// high 32 bits, the count in the low 32 bits, so that each row costs one
// integer add. Neither half can overflow while every usable weight is an
// integer below 2^32 and so is their total; `fits` says whether that held
// (if not, the words are wrong and the histogram must be built again).
template <class V, class N>
KELM_AVX512 Tally histogram_packed_avx512(const V* v, N is_null, const double* weights, std::size_t n_rows,
                                          const BucketMap& map, std::uint64_t* packed, bool& fits) {
    const avx512::VectorMap vmap(map);
    const __m256i spare = _mm256_set1_epi32(static_cast<int>(map.n_buckets()));
    const __m512d two_32 = _mm512_set1_pd(4294967296.0);
    const __m512i one = _mm512_set1_epi64(1);
    alignas(32) std::uint32_t buckets[8];
    alignas(64) std::uint64_t adds[8];
    __m512d total = _mm512_setzero_pd();  // per lane; exact below 2^53, and never below the true sum's rounding
    std::size_t n_usable = 0;
    unsigned nan_seen = 0, inexact = 0, large = 0;
    for (std::size_t r = 0; r < n_rows; r += 8) {
        const std::size_t n = n_rows - r < 8 ? n_rows - r : 8;
        const __mmask8 lanes = avx512::first_lanes(n);
        const __m512d x = avx512::load_values(v + r, lanes);
        const __m512d w = _mm512_maskz_loadu_pd(lanes, weights + r);
        const __mmask8 nan = _mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q);
        const __mmask8 nulls = n == 8 ? avx512::null_lanes(is_null, r) : avx512::null_lanes_tail(is_null, r, n);
        const __mmask8 usable = static_cast<__mmask8>(lanes & ~nan & ~nulls);
        nan_seen |= nan;
        inexact |= usable & ~avx512::exact_lanes(w);
        large |= usable & ~_mm512_cmp_pd_mask(w, two_32, _CMP_LT_OQ);
        total = _mm512_mask_add_pd(total, usable, total, w);
        n_usable += static_cast<std::size_t>(__builtin_popcount(usable));
        _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), _mm256_mask_mov_epi32(spare, usable, vmap(x)));
        const __m512i whole = _mm512_maskz_cvttpd_epu64(usable, w);
        _mm512_store_si512(adds, _mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, whole, 32), one));
        for (std::size_t i = 0; i < n; ++i) packed[buckets[i]] += adds[i];
    }
    double sum = 0.0;
    alignas(64) double lane_totals[8];
    _mm512_store_pd(lane_totals, total);
    for (const double t : lane_totals) sum += t;
    fits = large == 0 && sum < 4294967296.0;
    return {n_usable, (nan_seen & 0xFF) != 0, inexact == 0};
}

// Eight rows per step; the rare rows of a gathered bucket are picked out
// from a lookup of all eight buckets at once.
template <class V, class N>
KELM_AVX512 void gather_avx512(const V* v, N is_null, const double* weights, std::size_t n_rows, const BucketMap& map,
                               std::uint32_t* next, const std::uint32_t* ends, KeyedPair* gathered) {
    const avx512::VectorMap vmap(map);
    const __m256i none = _mm256_set1_epi32(-1);
    alignas(32) std::uint32_t buckets[8];
    for (std::size_t r = 0; r < n_rows; r += 8) {
        const std::size_t n = n_rows - r < 8 ? n_rows - r : 8;
        const __mmask8 lanes = avx512::first_lanes(n);
        const __m512d x = avx512::load_values(v + r, lanes);
        const __mmask8 nulls = n == 8 ? avx512::null_lanes(is_null, r) : avx512::null_lanes_tail(is_null, r, n);
        const __mmask8 usable =
            static_cast<__mmask8>(lanes & ~nulls & ~_mm512_cmp_pd_mask(x, x, _CMP_UNORD_Q));
        const __m256i b = vmap(x);
        const __m256i slots = _mm256_mmask_i32gather_epi32(none, usable, b, next, 4);
        unsigned wanted = _mm256_cmpneq_epi32_mask(slots, none);
        if (wanted == 0) continue;
        _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), b);
        for (; wanted != 0; wanted &= wanted - 1) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(wanted));
            const double xi = static_cast<double>(v[r + i]);
            std::uint32_t& place = next[buckets[i]];
            if (place < ends[buckets[i]]) gathered[place++] = KeyedPair{total_order_key(xi), weights[r + i]};
        }
    }
}
#endif

// The needed buckets straight from the columns: one more pass over the rows
// picks their pairs (in row order within each bucket), then each is sorted.
template <class V, class N>
class ColumnSource {
public:
    // `vector_map`: the histogram's buckets came from the AVX-512 form of the
    // map, so the gather takes the same form. (The two agree bit for bit
    // under -ffp-contract=off; mixing them would trust the build flags with
    // the gather's bounds.)
    ColumnSource(const V* v, N is_null, const double* weights, std::size_t n_rows, const BucketMap& map,
                 bool vector_map, std::span<const std::uint32_t> counts, KernelScratch& s)
        : v_(v), is_null_(is_null), weights_(weights), n_rows_(n_rows), map_(map), vector_map_(vector_map),
          counts_(counts), s_(s) {}

    // False when a bucket did not receive the rows the histogram counted in
    // it: only possible when the column changed between the passes (memory
    // that its owner writes while we read it); no write ever passes a
    // bucket's end, and the caller then sorts instead.
    bool gather(std::span<const std::uint8_t> need) {
        // `places` holds each gathered bucket's place, and its end afterwards.
        s_.places.assign(counts_.size() + 1, NOT_GATHERED);
        s_.next.assign(counts_.size() + 1, 0);  // the ends
        std::size_t n_gathered = 0;
        for (std::size_t b = 0; b < counts_.size(); ++b) {
            if (need[b] == NOT_NEEDED) continue;
            s_.places[b] = static_cast<std::uint32_t>(n_gathered);
            n_gathered += counts_[b];
            s_.next[b] = static_cast<std::uint32_t>(n_gathered);
        }
        at_least(s_.gathered, n_gathered);
        at_least(s_.gathered_sorted, n_gathered);
        at_least(s_.gathered_spare, n_gathered);
#if defined(__x86_64__)
        if (vector_map_) {
            gather_avx512(v_, is_null_, weights_, n_rows_, map_, s_.places.data(), s_.next.data(), s_.gathered.data());
        } else
#endif
        {
            gather_portable(v_, is_null_, weights_, n_rows_, map_, s_.places.data(), s_.next.data(),
                            s_.gathered.data());
        }
        for (std::size_t b = 0; b < counts_.size(); ++b)
            if (need[b] != NOT_NEEDED && s_.places[b] != s_.next[b]) return false;
        return true;
    }
    std::span<KeyedPair> sorted(std::uint32_t b) {
        const std::size_t count = counts_[b], at = s_.places[b] - count;
        std::span<KeyedPair> out(s_.gathered_sorted.data() + at, count);
        sort_bucket({s_.gathered.data() + at, count}, out, {s_.gathered_spare.data() + at, count});
        return out;
    }
    std::uint64_t largest_key(std::uint32_t b) const {
        const std::size_t count = counts_[b], at = s_.places[b] - count;
        std::uint64_t largest = 0;
        for (std::size_t k = 0; k < count; ++k) largest = std::max(largest, s_.gathered[at + k].key);
        return largest;
    }

private:
    const V* v_;
    N is_null_;
    const double* weights_;
    std::size_t n_rows_;
    const BucketMap& map_;
    bool vector_map_;
    std::span<const std::uint32_t> counts_;
    KernelScratch& s_;
};

}  // namespace

Result<ExactOutcome> exact_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                                std::uint32_t n_cat, std::vector<double>& cuts, ExactScan& scan) {
    const std::size_t n_rows = values.length;
    Sample sample;
    with_values(values, [&](const auto* v) {
        with_nulls(nulls, [&](auto is_null) { sample_rows(v, is_null, weights.data(), n_rows, sample); });
    });
    if (!sample.exact) return ExactOutcome::NotExact;
    // The bucket count follows the row count (the usable count is not known
    // yet); null and NaN rows only make the buckets smaller.
    const std::uint32_t n_buckets = bucket_count_for_rows(n_rows);
    const BucketMap map = choose_map(sample.values, n_buckets);
    KernelScratch& s = thread_scratch();
    const std::size_t n_slots = std::size_t{n_buckets} + 1;
    s.counts.assign(n_slots, 0);
    s.sums.assign(n_slots, 0.0);
    bool vector_map = false;
    const Tally tally = with_values(values, [&](const auto* v) {
        return with_nulls(nulls, [&](auto is_null) {
#if defined(__x86_64__)
            if (cpu::has_avx512()) {
                s.packed.assign(n_slots, 0);
                bool fits = false;
                const Tally t =
                    histogram_packed_avx512(v, is_null, weights.data(), n_rows, map, s.packed.data(), fits);
                if (fits) {
                    vector_map = true;
                    for (std::size_t b = 0; b < n_slots; ++b) {
                        s.counts[b] = static_cast<std::uint32_t>(s.packed[b]);
                        s.sums[b] = static_cast<double>(s.packed[b] >> 32);
                    }
                    return t;
                }
                // Weights or a total of 2^32 and more: one word per bucket
                // is too small, so build the histogram again.
            }
#endif
            return histogram_portable(v, is_null, weights.data(), n_rows, map, s.counts.data(), s.sums.data());
        });
    });
    scan = {tally.n_usable, tally.saw_nan};
    if (!tally.exact) return ExactOutcome::NotExact;
    const std::size_t n = tally.n_usable;
    if (n == 0) return ExactOutcome::Done;

    // The spare bucket (unusable rows) takes no part.
    const std::span<const std::uint32_t> counts(s.counts.data(), n_buckets);
    return with_values(values, [&](const auto* v) {
        return with_nulls(nulls, [&](auto is_null) {
            ColumnSource source(v, is_null, weights.data(), n_rows, map, vector_map, counts, s);
            return cuts_from_bucket_sums(counts, {s.sums.data(), n_buckets}, n, n_cat, cuts, source);
        });
    });
}

}  // namespace kelm::cater
