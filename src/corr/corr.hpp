// Encoded code series, joint cell counting and correlation tables.
//
// Plain C++: no Python objects. Everything here may run on worker threads
// without the interpreter lock; the only per-thread state is the scratch pool.
#pragma once

#include "module/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace kelm {

using Codes = std::vector<std::uint32_t>;
using CodeSpan = std::span<const std::uint32_t>;

// The correlation table of one or more encoded features: one row per
// non-empty joint cell, in ascending lexicographic code order. Plain columns
// describe the non-target rows, "right" columns the target rows. The three
// smoothed columns are empty unless `smooth`.
struct CorrTable {
    std::vector<std::uint32_t> combo;  // n_rows * combo_width, row-major
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> count_right;
    std::vector<double> proportion;
    std::vector<double> proportion_right;
    std::vector<double> diff;
    std::vector<double> diff_plain;
    std::vector<double> max_proportion;
    std::vector<double> proportion_smooth;
    std::vector<double> proportion_right_smooth;
    std::vector<double> diff_plain_smooth;
    std::uint64_t combo_width = 0;
    double alpha = 0.0;
    double total_target = 0.0;
    double total_non_target = 0.0;
    std::uint64_t k = 1;
    bool smooth = false;
};

}  // namespace kelm
