// Two scoring families over raw cell pairs, shared by score_cells and the
// test hooks. Private to src/score; pure functions, safe on any thread.
#pragma once

#include "corr/corr.hpp"

#include <span>

namespace kelm {

// The diff_dir family: max(P, N) where P sums |d|^exponent over cells whose
// share difference d = q - p is positive and N over those where it is
// negative; a NaN side loses to the other.
double diff_pow_cells(std::span<const CellPair> cells, double k, bool smooth, double total_target,
                      double total_non_target, double alpha, double exponent);

// The lift_dir family: the larger of the target-side and non-target-side
// log-lift sums, with expectations from the handed cells' own mass (alpha
// added to both counts of every cell when `smooth`); no totals, no k.
double lift_pow_cells(std::span<const CellPair> cells, bool smooth, double alpha, double exponent);

}  // namespace kelm
