// Weighted-quantile cuts by sorting every usable pair: the path for any
// weights. Private to src/cater.
#pragma once

#include "cater/cater.hpp"
#include "cater/pair_sort.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelm::cater {

// Cuts of the group column (`weights` one per row, a byte mask one byte per
// row: the caller checks). No usable row: no cuts and no error. Sets
// `saw_nan` when some value is NaN (null rows included).
Status sorted_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                   std::uint32_t n_cat, std::vector<double>& cuts, bool& saw_nan);

// The same cuts by the plain route: every usable pair collected in row
// order, then radix sorted. For columns of 2^32 rows or more, and the
// reference of the tests.
Status collected_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                      std::uint32_t n_cat, std::vector<double>& cuts, bool& saw_nan);

// Cuts of usable rows already in sorted order: `keys` ascending, `rows` the
// row of each, `weights` one per row of the column (at least one key).
Status sorted_order_cuts(std::span<const std::uint64_t> keys, std::span<const std::uint32_t> rows,
                         std::span<const double> weights, std::uint32_t n_cat, std::vector<double>& cuts);

}  // namespace kelm::cater
