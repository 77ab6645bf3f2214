// Private to src/corr: building a table's columns from its counted cells.
#pragma once

#include "corr/corr.hpp"

namespace kelm::table_math {

// Appends the derived columns (proportions, diffs, max_proportion, and the
// smoothed three when table.smooth) of every row of table.count and
// table.count_right, which must be filled and of equal length, to the
// (empty) derived columns. k_as_float is the k of the smoothed denominators.
void fill_derived_columns(CorrTable& table, double k_as_float);

}  // namespace kelm::table_math
