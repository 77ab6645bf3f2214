// Cuts from exact per-bucket weight sums (see exact_cuts.hpp), whichever
// way the buckets were formed: the walk of the levels over the buckets, and
// the curve over the few sorted buckets it needs. Private to src/cater.
#pragma once

#include "cater/exact_cuts.hpp"
#include "cater/level_cuts.hpp"
#include "cater/pair_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kelm::cater {

enum BucketNeed : std::uint8_t {
    NOT_NEEDED = 0,
    LAST_ONLY = 1,  // holds the pair just before a reached one: its largest key
    WHOLE = 2,      // holds a reached pair: all pairs, sorted
};

// The part of the sorted sequence a level can touch: whole sorted buckets
// where levels are reached, and the last pair of the bucket before each.
// The pairs stay where the source put them; their weights become running
// sums (exact integers, as the weights are).
struct Segment {
    std::size_t first;  // sorted index of the segment's first pair
    std::size_t count;
    const KeyedPair* pairs;
};

class BucketCurve {
public:
    BucketCurve(std::size_t n, double total, std::size_t n_lasts) : n_(n), total_(total) { lasts_.reserve(n_lasts); }

    void add(std::size_t first, std::span<KeyedPair> sorted, double sum_before) {
        double running = sum_before;
        for (KeyedPair& p : sorted) {
            running += p.weight;
            p.weight = running;
        }
        segments_.push_back({first, sorted.size(), sorted.data()});
    }
    void add_last(std::size_t index, std::uint64_t key, double sum_through) {
        lasts_.push_back({key, sum_through});  // no reallocation: reserved
        segments_.push_back({index, 1, &lasts_.back()});
    }

    std::size_t size() const { return n_; }
    double share(std::size_t j) const { return at(j).weight / total_; }
    double value(std::size_t j) const { return value_of_key(at(j).key); }

    std::size_t first_reaching(double q, std::size_t m) const {
        // The first segment whose last share reaches q: no level is reached
        // before it, so it holds the answer (a lone last pair never does).
        auto seg = std::partition_point(segments_.begin(), segments_.end(), [&](const Segment& s) {
            return !(s.pairs[s.count - 1].weight / total_ >= q);
        });
        if (seg == segments_.end()) return n_;
        std::size_t lo = std::max(m, seg->first) - seg->first, hi = seg->count;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (seg->pairs[mid].weight / total_ >= q) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return seg->first + lo;
    }

private:
    const KeyedPair& at(std::size_t j) const {
        auto seg = std::partition_point(segments_.begin(), segments_.end(),
                                        [&](const Segment& s) { return s.first + s.count <= j; });
        return seg->pairs[j - seg->first];
    }

    std::size_t n_;
    double total_;
    std::vector<Segment> segments_;
    std::vector<KeyedPair> lasts_;
};

// Cuts from the count and exact weight sum of every bucket (`sums` become
// running sums). `source` supplies the needed buckets' pairs:
//   bool gather(std::span<const std::uint8_t> need)  once, before the rest;
//                         false when the buckets did not fill as counted
//   std::span<KeyedPair> sorted(std::uint32_t b)  a WHOLE bucket, sorted, in
//                         memory of its own that lasts for the call
//   std::uint64_t largest_key(std::uint32_t b)           a LAST_ONLY bucket
// NotExact when the total reaches 2^53 (sums may have rounded).
template <class Source>
Result<ExactOutcome> cuts_from_bucket_sums(std::span<const std::uint32_t> counts, std::span<double> sums,
                                           std::size_t n_usable, std::uint32_t n_cat, std::vector<double>& cuts,
                                           Source& source) {
    constexpr double TWO_53 = 9007199254740992.0;
    constexpr std::uint32_t NO_BUCKET = ~std::uint32_t{0};
    const std::uint32_t n_buckets = static_cast<std::uint32_t>(counts.size());
    // Running sums through each bucket; the last is the total. Each bucket sum
    // and running sum is at most the total, so all are exact when it is
    // below 2^53 (a sum that reached 2^53 would keep the total there).
    double running = 0.0;
    for (std::uint32_t b = 0; b < n_buckets; ++b) {
        running += sums[b];
        sums[b] = running;
    }
    const double total = running;
    if (!(total < TWO_53)) return ExactOutcome::NotExact;
    if (!(total > 0.0)) return value_error("sum of weights must be positive and finite");
    if (n_cat < 2) return ExactOutcome::Done;

    // Walk the levels over the buckets: each level is reached in the first
    // bucket whose running sum reaches it (never an empty one), and all
    // levels up to that bucket's share are reached there too.
    std::vector<std::uint8_t> need(n_buckets, NOT_NEEDED);
    {
        const double n_levels = static_cast<double>(n_cat);
        std::uint32_t b = 0, last_filled = NO_BUCKET;
        for (std::uint32_t l = 1; l < n_cat;) {
            const double q = static_cast<double>(l) / n_levels;
            while (b + 1 < n_buckets && !(sums[b] / total >= q)) {
                if (counts[b] != 0) last_filled = b;
                ++b;
            }
            need[b] = WHOLE;
            if (last_filled != NO_BUCKET && need[last_filled] == NOT_NEEDED) need[last_filled] = LAST_ONLY;
            l = first_level_above(sums[b] / total, l + 1, n_cat);
        }
    }
    if (!source.gather(need)) return ExactOutcome::NotExact;

    BucketCurve curve(n_usable, total, static_cast<std::size_t>(std::count(need.begin(), need.end(), LAST_ONLY)));
    std::size_t first = 0;  // sorted index of bucket b's first pair
    for (std::uint32_t b = 0; b < n_buckets; ++b) {
        const std::size_t count = counts[b];
        if (need[b] == WHOLE) {
            curve.add(first, source.sorted(b), b == 0 ? 0.0 : sums[b - 1]);
        } else if (need[b] == LAST_ONLY) {
            curve.add_last(first + count - 1, source.largest_key(b), sums[b]);
        }
        first += count;
    }
    Status status = level_cuts(curve, n_cat, cuts);
    if (!status.ok()) return std::move(status.error());
    return ExactOutcome::Done;
}

}  // namespace kelm::cater
