// The numerical binning kernel: weighted-quantile cuts over a group column,
// binning of the target and non-target rows, and their correlation table.
//
// Plain C++, touches no Python object, keeps no state: safe to run on many
// threads at once over shared read-only inputs.
#pragma once

#include "base/column_view.hpp"
#include "base/error.hpp"
#include "corr/corr.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelm {

struct ContCaterData {
    std::vector<double> cuts;
    std::vector<std::string> labels;
    std::optional<std::string> missing_label;
    Codes target_codes;
    Codes non_target_codes;
    CorrTable corr;
};

// Categorizes one numerical feature: weighted-quantile cuts over the usable
// group rows (not null, not NaN), bin codes of the target and non-target rows
// (null and NaN rows get the code labels.size()), and their correlation table.
// Pairs with equal values are ordered by row (stable sort), so the cuts are a
// pure function of the inputs. Inputs are only read and must stay alive for
// the call. Errors are ValueErrors, checked in a fixed order, or the error of
// the correlation table.
Result<ContCaterData> cont_cater_kernel(const ColValues& group_values, const NullMask& group_null,
                                        std::span<const double> weights, const ColValues& target_values,
                                        const NullMask& target_null, const ColValues& non_target_values,
                                        const NullMask& non_target_null, std::uint32_t n_cat, double smoothing);

// Bin codes of one column: a null or NaN row gets `missing_code`; any other
// row the smallest k with value <= cuts[k], or n_labels - 1 when no cut is at
// or above the value. A byte mask must be as long as the column (the caller
// checks). Branch-free counting when the cuts ascend strictly without a NaN,
// a first-match scan otherwise; both give the same codes. No value is at or
// below a NaN cut.
Codes bin_cont(const ColValues& values, const NullMask& null_mask, std::span<const double> cuts,
               std::uint32_t n_labels, std::uint32_t missing_code);

}  // namespace kelm
