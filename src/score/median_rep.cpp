// The median repetition rule, shared by the batch and the search.
#include "score/score.hpp"

#include "base/float_order.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelm {

std::uint64_t median_rep_of(std::span<const double> scores) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;  // (key, rep)
    pairs.reserve(scores.size());
    for (std::size_t rep = 0; rep < scores.size(); ++rep) pairs.emplace_back(total_order_key(scores[rep]), rep);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pairs[pairs.size() / 2].second;
}

}  // namespace kelm
