/*
 * Builds, once per shared group column, a grouping of its usable rows by value bucket, and answers
 * each job's cuts from it. build checks the mask length and row count, then makes a bucket map
 * with sampled_map. fill records each row's bucket, the bucket counts and starts, and the rows
 * laid out by bucket; at Sorted depth it also sorts each bucket by key. cuts first sums a job's
 * weights per bucket. When every weight is exact, OrderSource hands cuts_from_bucket_sums only the
 * buckets it asks for. Otherwise, or on NotExact, the job falls back to a sorting path.
 */
#include "cater/group_order.hpp"

#include "cater/bucket_levels.hpp"
#include "cater/bucket_rows.hpp"
#include "cater/column_access.hpp"
#include "base/cpu_features.hpp"
#include "cater/exact_cuts.hpp"
#include "cater/kernel_scratch.hpp"
#include "cater/pair_sort_tuning.hpp"
#include "cater/sorted_cuts.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

namespace kelm::cater {
namespace {

constexpr double TWO_53 = 9007199254740992.0;

// Exact bucket sums of one job's weights: false when a usable row's weight
// is not exact_weight or the total reaches 2^53.
bool job_sums_portable(const std::uint32_t* bucket_of, std::size_t n_rows, std::uint32_t spare,
                       const double* weights, std::uint64_t* sums) {
    // Once the total reaches 2^53, adding non-negative weights cannot round it back below, so the
    // final test catches any overflow of the exact range.
    double total = 0.0;
    bool exact = true;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint32_t b = bucket_of[r];
        // Rows in the spare bucket (n_buckets) are unusable and add nothing.
        if (b == spare) continue;
        const double w = weights[r];
        exact &= exact_weight(w);
        // On the first inexact weight the partly filled sums are abandoned; cuts never reads them
        // then.
        if (!exact) return false;
        total += w;
        // The cast is exact: w is a whole number below 2^53.
        sums[b] += static_cast<std::uint64_t>(w);
    }
    return total < TWO_53;
}

#if defined(__x86_64__)
// The same sums bucket by bucket from the rows grouped by bucket: each
// bucket's weights are gathered eight at a time and added in registers, so
// no sum is read back from memory. (Integers below 2^53 add exactly in any
// order; a lane or total that reaches 2^53 shows in the total.)
KELM_AVX512 bool job_sums_gathered_avx512(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> starts,
                                          const double* weights, double* sums) {
    // starts has one entry per bucket plus the end, so bucket b spans rows[starts[b],
    // starts[b+1]).
    const std::size_t n_buckets = starts.size() - 1;
    unsigned inexact = 0;
    double total = 0.0;
    for (std::size_t b = 0; b < n_buckets; ++b) {
        __m512d acc = _mm512_setzero_pd();
        const std::size_t end = starts[b + 1];
        for (std::size_t j = starts[b]; j < end; j += 8) {
            // n is 8 except at a bucket's tail: 11 rows are taken as a step of 8, then a step of
            // 3.
            const std::size_t n = end - j < 8 ? end - j : 8;
            const __mmask8 lanes = avx512::first_lanes(n);
            const __m256i idx = _mm256_maskz_loadu_epi32(lanes, rows.data() + j);
            const __m512d w = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), lanes, idx, weights, 8);
            // Lanes outside the mask are left out, so their zeros never mark the job inexact.
            inexact |= lanes & ~avx512::exact_lanes(w);
            acc = _mm512_add_pd(acc, w);
        }
        // The eight lane sums are added in a fixed scalar order; with exact integers the order
        // does not change the result.
        alignas(64) double lanes_sum[8];
        _mm512_store_pd(lanes_sum, acc);
        sums[b] = 0.0;
        for (const double x : lanes_sum) sums[b] += x;
        total += sums[b];
    }
    return inexact == 0 && total < TWO_53;
}
#endif

// A job's needed buckets from the shared order.
template <class V>
class OrderSource {
public:
    // keys must be empty at Buckets depth; a non-empty keys means rows is already sorted within
    // each bucket, and sorted and largest_key rely on this.
    OrderSource(const V* v, std::span<const std::uint32_t> rows, std::span<const std::uint64_t> keys,
                std::span<const std::uint32_t> starts, const double* weights, KernelScratch& s)
        : v_(v), rows_(rows), keys_(keys), starts_(starts), weights_(weights), s_(s) {}

    // Places for the WHOLE buckets' pairs in the job's scratch.
    bool gather(std::span<const std::uint8_t> need) {
        // at[b] is bucket b's offset in the gathered arrays, counting only WHOLE buckets. For need
        // {WHOLE, other, WHOLE} with counts {4, 9, 2}, at is {0, 4, 4} and 6 places are reserved.
        s_.at.resize(need.size());
        std::size_t n_placed = 0;
        for (std::size_t b = 0; b < need.size(); ++b) {
            s_.at[b] = n_placed;
            if (need[b] == WHOLE) n_placed += starts_[b + 1] - starts_[b];
        }
        // at_least never shrinks, so arrays from earlier jobs on this thread are reused.
        at_least(s_.gathered, n_placed);
        at_least(s_.gathered_sorted, n_placed);
        at_least(s_.gathered_spare, n_placed);
        return true;
    }
    std::span<KeyedPair> sorted(std::uint32_t b) {
        // The range at at[b] is the one gather reserved, so b must be a bucket marked WHOLE there.
        const std::size_t first = starts_[b], count = starts_[b + 1] - first, at = s_.at[b];
        std::span<KeyedPair> out(s_.gathered_sorted.data() + at, count);
        if (!keys_.empty()) {  // already sorted
            for (std::size_t k = 0; k < count; ++k) out[k] = KeyedPair{keys_[first + k], weights_[rows_[first + k]]};
            return out;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint32_t row = rows_[first + k];
            s_.gathered[at + k] = KeyedPair{total_order_key(static_cast<double>(v_[row])), weights_[row]};
        }
        // The pairs are built in gathered and sorted into out, with gathered_spare as the sort's
        // extra space, all at the same offset.
        sort_bucket({s_.gathered.data() + at, count}, out, {s_.gathered_spare.data() + at, count});
        return out;
    }
    std::uint64_t largest_key(std::uint32_t b) const {
        // At Sorted depth a bucket's last key is its largest.
        if (!keys_.empty()) return keys_[starts_[b + 1] - 1];
        std::uint64_t largest = 0;
        for (std::size_t j = starts_[b]; j < starts_[b + 1]; ++j)
            largest = std::max(largest, total_order_key(static_cast<double>(v_[rows_[j]])));
        return largest;
    }

private:
    const V* v_;
    std::span<const std::uint32_t> rows_;
    std::span<const std::uint64_t> keys_;
    std::span<const std::uint32_t> starts_;
    const double* weights_;
    KernelScratch& s_;
};

}  // namespace

// bucket_rows fills a count for every bucket plus the spare one, so counts_ gets n_buckets + 1
// entries before the pop.
template <class V, class N>
void GroupOrder::fill(const V* v, N is_null) {
    const std::size_t n_rows = values_.length;
    const std::uint32_t n_buckets = map_.n_buckets();
    bucket_of_.resize(n_rows);
    counts_.assign(std::size_t{n_buckets} + 1, 0);
    const bool saw_nan = bucket_rows(v, is_null, n_rows, map_, bucket_of_.data(), counts_.data());
    counts_.pop_back();  // the spare bucket's
    has_missing_ = saw_nan || has_null_rows(nulls_);
    starts_.assign(std::size_t{n_buckets} + 1, 0);
    // Prefix sums of the counts: counts {3, 0, 2} give starts {0, 3, 3, 5}.
    for (std::uint32_t b = 0; b < n_buckets; ++b) starts_[b + 1] = starts_[b] + counts_[b];
    n_usable_ = starts_[n_buckets];
    rows_.resize(n_usable_);
    std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
    // Rows are scattered in ascending order, so each bucket keeps row order. sort_buckets relies
    // on that for equal keys.
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::uint32_t b = bucket_of_[r];
        if (b != n_buckets) rows_[next[b]++] = static_cast<std::uint32_t>(r);
    }
    if (depth_ == Depth::Sorted) sort_buckets(v);
}

// Sorts each bucket's rows by key (the row rides along as the weight's
// bits; the sort only moves it), keeping row order within equal keys.
template <class V>
void GroupOrder::sort_buckets(const V* v) {
    std::vector<KeyedPair> pairs(n_usable_), sorted(n_usable_), spare(n_usable_);
    for (std::size_t j = 0; j < n_usable_; ++j)
        pairs[j] = KeyedPair{total_order_key(static_cast<double>(v[rows_[j]])),
                             std::bit_cast<double>(std::uint64_t{rows_[j]})};
    const std::span<KeyedPair> all(pairs), out(sorted), extra(spare);
    for (std::size_t b = 0; b + 1 < starts_.size(); ++b) {
        const std::size_t first = starts_[b], count = starts_[b + 1] - first;
        // Empty buckets are skipped. Each sort stays inside its bucket's range, so the bucket
        // bounds in starts_ still hold afterwards.
        if (count != 0) sort_bucket(all.subspan(first, count), out.subspan(first, count), extra.subspan(first, count));
    }
    keys_.resize(n_usable_);
    for (std::size_t j = 0; j < n_usable_; ++j) {
        keys_[j] = sorted[j].key;
        rows_[j] = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(sorted[j].weight));
    }
}

std::optional<GroupOrder> GroupOrder::build(const ColValues& values, const NullMask& nulls, Depth depth) {
    if (nulls.kind == NullMask::Kind::Bytes && nulls.length != values.length) return std::nullopt;
    // Refusing lengths from UINT32_MAX up keeps every row index within a uint32_t.
    if (values.length >= UINT32_MAX) return std::nullopt;
    const ScratchCall scratch;  // the bucket sorts' split levels
    return with_values(values, [&](const auto* v) {
        return with_nulls(nulls, [&](auto is_null) {
            // The order is built inside the optional and filled in place there.
            std::optional<GroupOrder> order(
                GroupOrder(values, nulls, depth, sampled_map(v, is_null, values.length, bucket_count_for_rows(values.length))));
            order->fill(v, is_null);
            return order;
        });
    });
}

Status GroupOrder::cuts(std::span<const double> weights, std::uint32_t n_cat, std::vector<double>& cuts) const {
    if (n_usable_ == 0) return {};
    const std::size_t n_rows = values_.length;
    const std::uint32_t n_buckets = map_.n_buckets();
    // This needs a ScratchCall open on this thread.
    KernelScratch& s = thread_scratch();
    s.sums.resize(n_buckets);
    bool exact;
#if defined(__x86_64__)
    // This path sums straight into doubles. The portable one sums into uint64 and converts; both
    // agree when exact holds, since every sum stays below 2^53.
    if (cpu::has_avx512()) {
        exact = job_sums_gathered_avx512(rows_, starts_, weights.data(), s.sums.data());
    } else
#endif
    {
        // Zeroed because the portable loop only adds. The extra entry matches the spare bucket
        // index.
        s.whole_sums.assign(std::size_t{n_buckets} + 1, 0);
        exact = job_sums_portable(bucket_of_.data(), n_rows, n_buckets, weights.data(), s.whole_sums.data());
        for (std::uint32_t b = 0; b < n_buckets; ++b) s.sums[b] = static_cast<double>(s.whole_sums[b]);
    }
    if (exact) {
        Result<ExactOutcome> outcome = with_values(values_, [&](const auto* v) {
            OrderSource source(v, rows_, keys_, starts_, weights.data(), s);
            return cuts_from_bucket_sums(counts_, s.sums, n_usable_, n_cat, cuts, source);
        });
        if (!outcome.ok()) return std::move(outcome.error());
        if (outcome.value() == ExactOutcome::Done) return {};
        // NotExact can leave some cuts appended, so they are dropped before the sorting path
        // starts again.
        cuts.clear();
    }
    // At Sorted depth keys_ and rows_ already give the sorted order, so only the weights are
    // gathered; Buckets depth re-reads the column through the stored views.
    if (depth_ == Depth::Sorted) return sorted_order_cuts(keys_, rows_, weights, n_cat, cuts);
    bool saw_nan = false;
    return sorted_cuts(values_, nulls_, weights, n_cat, cuts, saw_nan);
}

bool all_weights_exact(std::span<const double> weights) {
    // An empty span gives true.
    return std::all_of(weights.begin(), weights.end(), exact_weight);
}

}  // namespace kelm::cater
