// Scoring of correlation tables and raw cell counts under the ten named
// methods. Pure functions over read-only inputs, safe on any thread.
//
// Cells are (non-target u, target t) pairs in the table's row order; the order
// only fixes the order of the floating-point sums. Shares are plain
// (u / total_non_target, t / total_target) or, when `smooth`, Laplace-smoothed
// ((u + alpha) / (total_non_target + k*alpha), likewise for t), where k is
// the float k of the cells' label counts (TableK::smoothing). Totals are not
// validated: a zero total gives NaN or infinite shares, which propagate.
#pragma once

#include "base/error.hpp"
#include "corr/corr.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace kelm {

// Scores `cells` under `method`, one of "hellinger", "diff_all_1.0",
// "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
// "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0" (exact bytes).
// Any other text is a ValueError "unknown score_method " followed by the text
// in quoted, escaped form, also for an empty cell array (which otherwise
// scores 0.0). Allocates nothing on success.
Result<double> score_cells(std::span<const CellPair> cells, double k, bool smooth, std::string_view method,
                           double alpha, double total_target, double total_non_target);

// Scores a table with its own smoothing_k, smoothing and totals (cells from count and
// count_right, up to the shorter of the two).
Result<double> score_corr(const CorrTable& table, std::string_view method);

// The median repetition of per-repetition scores (at least one): the scores
// sorted ascending under the IEEE 754 total order (-NaN first, -0.0 before
// +0.0, +NaN last), equal scores in repetition order, position n / 2 (the
// upper median for an even count). Shared by the batch categorization and
// the combination search.
std::uint64_t median_rep_of(std::span<const double> scores);

}  // namespace kelm
