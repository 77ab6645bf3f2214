// Weighted-quantile cuts over fully sorted pairs: running sums in sorted
// order, then the level walk over them.
#include "cater/sorted_cuts.hpp"

#include "cater/bucket_rows.hpp"
#include "cater/column_access.hpp"
#include "cater/kernel_scratch.hpp"
#include "cater/level_cuts.hpp"
#include "cater/pair_sort_tuning.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kelm::cater {
namespace {

struct UsableScan {
    std::size_t n_usable = 0;
    bool saw_nan = false;  // some value is NaN (null rows included)
};

// Writes the usable (key, weight) pairs in row order to `out` (room for every
// row).
UsableScan usable_pairs(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                        KeyedPair* out) {
    UsableScan scan;
    with_values(values, [&](const auto* v) {
        with_nulls(nulls, [&](auto is_null) {
            std::size_t n_usable = 0;
            bool nan_seen = false;
            for (std::size_t r = 0; r < values.length; ++r) {
                const double x = static_cast<double>(v[r]);
                const bool nan = std::isnan(x);
                nan_seen |= nan;
                out[n_usable] = KeyedPair{total_order_key(x), weights[r]};
                n_usable += static_cast<std::size_t>(!nan && !is_null(r));
            }
            scan = {n_usable, nan_seen};
        });
    });
    return scan;
}

// The cumulative shares of fully sorted pairs whose weights were replaced by
// their running sums.
class RunningSumCurve {
public:
    RunningSumCurve(std::span<const KeyedPair> sorted, double total, bool any_negative)
        : sorted_(sorted), total_(total), any_negative_(any_negative) {}
    std::size_t size() const { return sorted_.size(); }
    double share(std::size_t j) const { return sorted_[j].weight / total_; }
    double value(std::size_t j) const { return value_of_key(sorted_[j].key); }
    // Without negative weights the shares never decrease: bisection;
    // otherwise a scan.
    std::size_t first_reaching(double q, std::size_t m) const {
        const std::size_t n = sorted_.size();
        if (any_negative_) {
            while (m < n && !(share(m) >= q)) ++m;
            return m;
        }
        std::size_t lo = m, hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (share(mid) >= q) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    }

private:
    std::span<const KeyedPair> sorted_;
    double total_;
    bool any_negative_;
};

// Weighted-quantile cuts over the sorted pairs (at least one). Overwrites
// each pair's weight with the running sum through it.
Status quantile_cuts(std::span<KeyedPair> sorted, std::uint32_t n_cat, std::vector<double>& cuts) {
    // One pass forms the total and keeps every running sum (added in sorted
    // order, so the last one is the total and its share exactly 1).
    double running = 0.0;
    bool any_negative = false;
    for (KeyedPair& p : sorted) {
        any_negative |= p.weight < 0.0;
        running += p.weight;
        p.weight = running;
    }
    const double total = running;
    if (!(total > 0.0) || std::isinf(total)) return value_error("sum of weights must be positive and finite");
    if (n_cat < 2) return {};
    return level_cuts(RunningSumCurve(sorted, total, any_negative), n_cat, cuts);
}

std::uint32_t bucket_count(std::size_t n_rows) {
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(n_rows / tuning::BUCKET_FILL, 1, tuning::MAX_BUCKETS));
}

}  // namespace

Status collected_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                      std::uint32_t n_cat, std::vector<double>& cuts, bool& saw_nan) {
    // Kept for the call only: this route serves columns too long for the
    // others' 32-bit counts, and the tests.
    std::vector<KeyedPair> pairs(values.length), scratch(values.length);
    const UsableScan scan = usable_pairs(values, nulls, weights, pairs.data());
    saw_nan = scan.saw_nan;
    if (scan.n_usable == 0) return {};
    return quantile_cuts(radix_sort_pairs({pairs.data(), scan.n_usable}, {scratch.data(), scan.n_usable}), n_cat,
                         cuts);
}

Status sorted_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                   std::uint32_t n_cat, std::vector<double>& cuts, bool& saw_nan) {
    if (values.length >= UINT32_MAX) return collected_cuts(values, nulls, weights, n_cat, cuts, saw_nan);
    // Straight from the column into buckets: one pass finds each row's
    // bucket, one more places the usable pairs bucket by bucket (row order
    // within each), and each bucket is then sorted while it is in cache.
    const std::size_t n_rows = values.length;
    KernelScratch& ks = thread_scratch();
    KeyedPair* placed = at_least(ks.placed, n_rows);
    KeyedPair* sorted = at_least(ks.pairs, n_rows);
    const std::size_t n_usable = with_values(values, [&](const auto* v) {
        return with_nulls(nulls, [&](auto is_null) {
            const BucketMap map = sampled_map(v, is_null, n_rows, bucket_count(n_rows));
            const std::uint32_t n_buckets = map.n_buckets();
            std::uint32_t* bucket_of = at_least(ks.bucket_of, n_rows);
            ks.starts.assign(std::size_t{n_buckets} + 2, 0);
            saw_nan = bucket_rows(v, is_null, n_rows, map, bucket_of, ks.starts.data() + 1);
            for (std::uint32_t b = 0; b < n_buckets; ++b) ks.starts[b + 1] += ks.starts[b];
            ks.next.assign(ks.starts.begin(), ks.starts.begin() + n_buckets);
            std::uint32_t* next = ks.next.data();
            for (std::size_t r = 0; r < n_rows; ++r) {
                const std::uint32_t b = bucket_of[r];
                if (b != n_buckets) placed[next[b]++] = KeyedPair{total_order_key(static_cast<double>(v[r])), weights[r]};
            }
            return static_cast<std::size_t>(ks.starts[n_buckets]);
        });
    });
    if (n_usable == 0) return {};
    const std::span<KeyedPair> placed_pairs(placed, n_usable), sorted_pairs(sorted, n_usable);
    for (std::size_t b = 0; b + 2 < ks.starts.size(); ++b) {
        const std::size_t first = ks.starts[b], count = ks.starts[b + 1] - first;
        if (count == 0) continue;
        KeyedPair* spare = at_least(ks.bucket_spare, count);
        sort_bucket(placed_pairs.subspan(first, count), sorted_pairs.subspan(first, count), {spare, count});
    }
    return quantile_cuts(sorted_pairs, n_cat, cuts);
}

Status sorted_order_cuts(std::span<const std::uint64_t> keys, std::span<const std::uint32_t> rows,
                         std::span<const double> weights, std::uint32_t n_cat, std::vector<double>& cuts) {
    KeyedPair* pairs = at_least(thread_scratch().pairs, keys.size());
    for (std::size_t j = 0; j < keys.size(); ++j) pairs[j] = KeyedPair{keys[j], weights[rows[j]]};
    return quantile_cuts({pairs, keys.size()}, n_cat, cuts);
}

}  // namespace kelm::cater
