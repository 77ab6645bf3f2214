// Sorting (value, weight) pairs by value under the total order of 64-bit
// floats. Private to src/cater (and reachable from the test hooks).
#pragma once

#include "base/float_order.hpp"

#include <cstdint>
#include <limits>
#include <span>

namespace kelm::cater {

// One usable group row: the total-order key of its value and its weight.
struct KeyedPair {
    std::uint64_t key;
    double weight;
};

// Smallest and largest finite value of a set of pairs (lo > hi when none is
// finite). Collected while the pairs are written, it lets the sort spread
// them over buckets without a pass of its own.
struct ValueRange {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};

// A map of values onto buckets 0..n_buckets-1 that never puts a larger key
// in a smaller bucket, so that sorting by bucket, then by key within each
// bucket, sorts by key. Two forms:
//  - linear in the value between the smallest and largest finite value:
//    infinities go to the end buckets, -0.0 and +0.0 share one, and every
//    step (clamp, halving, subtraction, scaling, truncation) is monotone
//    under rounding; halving first keeps the difference finite for any two
//    finite values. A range too narrow to scale (or none) puts every value
//    in bucket 0, which is still a valid map.
//  - linear in the total-order key between two keys (clamped): about
//    logarithmic in the value, for skewed columns that the first form would
//    pile into a few buckets.
class BucketMap {
public:
    BucketMap(ValueRange range, std::uint32_t n_buckets);
    static BucketMap by_key(std::uint64_t lo_key, std::uint64_t hi_key, std::uint32_t n_buckets);

    std::uint32_t operator()(double value) const {
        if (by_key_) {
            std::uint64_t key = total_order_key(value);
            key = key < lo_key_ ? lo_key_ : (key > hi_key_ ? hi_key_ : key);
            const std::uint64_t bucket = (key - lo_key_) >> shift_;
            return bucket < last_ ? static_cast<std::uint32_t>(bucket) : last_;
        }
        const double clamped = value < lo_ ? lo_ : (value > hi_ ? hi_ : value);
        const double t = (clamped * 0.5 - half_lo_) * scale_;
        const auto bucket = static_cast<std::uint32_t>(t);
        return bucket < last_ ? bucket : last_;
    }
    std::uint32_t n_buckets() const { return last_ + 1; }
    // The parts of the map, for vector forms of operator() (which must
    // perform the same operations in the same order).
    bool by_key() const { return by_key_; }
    double lo() const { return lo_; }
    double hi() const { return hi_; }
    double half_lo() const { return half_lo_; }
    double scale() const { return scale_; }
    std::uint64_t lo_key() const { return lo_key_; }
    std::uint64_t hi_key() const { return hi_key_; }
    unsigned shift() const { return shift_; }
    std::uint32_t last() const { return last_; }

private:
    BucketMap() = default;
    double lo_ = 0.0, hi_ = 0.0, half_lo_ = 0.0, scale_ = 0.0;
    std::uint64_t lo_key_ = 0, hi_key_ = 0;
    unsigned shift_ = 0;
    bool by_key_ = false;
    std::uint32_t last_ = 0;
};

// Sorts by key ascending; pairs with equal keys keep their input order (the
// sort is stable, so the result is a pure function of the input sequence).
// `range` must hold the finite values of `pairs` (it only steers the bucket
// split; any range gives the same order). `scratch` must hold at least as
// many pairs; the sorted run ends in either buffer, and the returned span
// says which. Both buffers are overwritten.
std::span<KeyedPair> sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch, ValueRange range);

// The same order by an LSD radix sort of 11-bit digits (digits that every
// key shares are skipped): the sort for runs that no value split divides,
// and the reference the other sorts are tested against.
std::span<KeyedPair> radix_sort_pairs(std::span<KeyedPair> pairs, std::span<KeyedPair> scratch);

// Stable sort of one bucket's pairs from `in` into `out` (same length;
// `scratch` too, used only by large buckets). `in` may be overwritten.
void sort_bucket(std::span<KeyedPair> in, std::span<KeyedPair> out, std::span<KeyedPair> scratch);

}  // namespace kelm::cater
