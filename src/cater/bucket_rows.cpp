#include "cater/bucket_rows.hpp"

#include <algorithm>
#include <array>

namespace kelm::cater {
namespace {

// The most sampled values that one of 64 buckets of `map` receives.
std::size_t largest_pile(const ValueSample& sample, const BucketMap& map) {
    std::array<std::uint16_t, 64> counts{};
    for (std::size_t k = 0; k < sample.n; ++k) ++counts[map(sample.values[k])];
    return *std::max_element(counts.begin(), counts.end());
}

}  // namespace

BucketMap choose_map(const ValueSample& sample, std::uint32_t n_buckets) {
    ValueRange range;
    std::uint64_t lo_key = ~std::uint64_t{0}, hi_key = 0;
    for (std::size_t k = 0; k < sample.n; ++k) {
        const double x = sample.values[k];
        if (x - x == 0.0) {  // finite
            range.lo = std::min(range.lo, x);
            range.hi = std::max(range.hi, x);
        }
        lo_key = std::min(lo_key, total_order_key(x));
        hi_key = std::max(hi_key, total_order_key(x));
    }
    if (sample.n == 0) return BucketMap(range, n_buckets);
    // Judge both forms on 64 buckets; the key form only when clearly better
    // (on symmetric data around 0 it spends most buckets on tiny values).
    const std::size_t linear = largest_pile(sample, BucketMap(range, 64));
    const std::size_t by_key = largest_pile(sample, BucketMap::by_key(lo_key, hi_key, 64));
    if (by_key * 2 < linear) return BucketMap::by_key(lo_key, hi_key, n_buckets);
    return BucketMap(range, n_buckets);
}

}  // namespace kelm::cater
