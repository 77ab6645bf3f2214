// Scoring of correlation tables and raw cell counts under the ten named
// methods. Pure functions over read-only inputs, safe on any thread.
#pragma once

#include "corr/corr.hpp"
#include "module/error.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace kelm {

// One joint cell's counts, in the order used everywhere: non-target, target.
struct CellPair {
    std::uint32_t non_target;
    std::uint32_t target;
};

// Scores `cells` under `method`; allocates nothing. An unknown method is a
// ValueError (also for an empty cell array).
Result<double> score_cells(std::span<const CellPair> cells, std::uint64_t k, bool smooth, std::string_view method,
                           double alpha, double total_target, double total_non_target);

// Scores a table with its own k, smoothing and totals.
Result<double> score_corr(const CorrTable& table, std::string_view method);

}  // namespace kelm
