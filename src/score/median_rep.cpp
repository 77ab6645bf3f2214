#include "score/score.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

namespace kelm {

namespace {

// All bits inverted for negative values, the sign bit set otherwise: unsigned
// comparison of keys is the IEEE 754 total order.
std::uint64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : (bits | (std::uint64_t{1} << 63));
}

}  // namespace

std::uint64_t median_rep_of(std::span<const double> scores) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (key, rep)
    pairs.reserve(scores.size());
    for (std::size_t rep = 0; rep < scores.size(); ++rep) pairs.emplace_back(total_order_key(scores[rep]), rep);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pairs[pairs.size() / 2].second;
}

}  // namespace kelm
