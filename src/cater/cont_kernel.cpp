// The numerical binning kernel. Plain C++ over read-only views; every array it
// writes is its own (or the thread's scratch), so concurrent calls share nothing.
#include "cater/cater.hpp"

#include "base/text.hpp"
#include "cater/column_access.hpp"
#include "cater/exact_cuts.hpp"
#include "cater/group_order.hpp"
#include "cater/kernel_scratch.hpp"
#include "cater/sorted_cuts.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace kelm {
namespace {

// Only a byte mask carries a length to check; a bitmap or absent mask passes for any row count.
bool byte_mask_length_differs(const NullMask& mask, std::size_t n_rows) {
    return mask.kind == NullMask::Kind::Bytes && mask.length != n_rows;
}

// Cuts of the group column: from exact bucket sums when the weights allow
// it, else by sorting every usable pair. Sets `saw_nan`.
Status group_cuts(const ColValues& values, const NullMask& nulls, std::span<const double> weights,
                  std::uint32_t n_cat, std::vector<double>& cuts, bool& saw_nan) {
    // The exact path is tried only below UINT32_MAX rows, since its bucket counts and places are
    // 32-bit.
    if (values.length < UINT32_MAX) {
        cater::ExactScan scan;
        Result<cater::ExactOutcome> exact = cater::exact_cuts(values, nulls, weights, n_cat, cuts, scan);
        // A failure ends the job; otherwise the outcome is either Done with the cuts filled, or
        // NotExact, meaning the weights did not suit exact sums.
        if (!exact.ok()) return std::move(exact.error());
        if (exact.value() == cater::ExactOutcome::Done) {
            // The scan's NaN flag is taken only when Done; on the sorting path sorted_cuts sets
            // saw_nan itself.
            saw_nan = scan.saw_nan;
            return {};
        }
        // NotExact may leave partial cuts behind; clearing them lets the sorted path start from an
        // empty vector.
        cuts.clear();
    }
    return cater::sorted_cuts(values, nulls, weights, n_cat, cuts, saw_nan);
}

// Labels, codes and table of a job whose cuts are found.
Result<ContCaterData> finish_job(ContCaterData data, bool has_missing, const ColValues& target_values,
                                 const NullMask& target_null, const ColValues& non_target_values,
                                 const NullMask& non_target_null, double smoothing) {
    // There is one more label than cuts, because the cuts split the line into right-closed bins:
    // cuts {2.5, 7} give labels decimal(0), decimal(1) and decimal(2), plus decimal(3) as the
    // missing label when there is one.
    const std::uint32_t n_labels = static_cast<std::uint32_t>(data.cuts.size() + 1);
    data.labels.reserve(n_labels);
    for (std::uint32_t i = 0; i < n_labels; ++i) data.labels.push_back(decimal(i));
    if (has_missing) data.missing_label = decimal(n_labels);

    // The target-side checks come after the cuts are found, so any group-side error is reported
    // first, keeping the error order fixed.
    if (byte_mask_length_differs(target_null, target_values.length))
        return value_error("target and its null mask must have the same length");
    if (byte_mask_length_differs(non_target_null, non_target_values.length))
        return value_error("non_target and its null mask must have the same length");
    // Checked before binning: the codes of a side this long could not be counted.
    KELM_RETURN_IF_ERROR(check_side_rows(target_values.length, "target"));
    KELM_RETURN_IF_ERROR(check_side_rows(non_target_values.length, "non_target"));
    // Null and NaN rows get code n_labels, one past the last bin, which is the number used for
    // missing_label.
    data.target_codes = bin_cont(target_values, target_null, data.cuts, n_labels, n_labels);
    data.non_target_codes = bin_cont(non_target_values, non_target_null, data.cuts, n_labels, n_labels);

    // compute_corr takes one span per column; this job has a single column on each side, with
    // n_labels as its label count, which excludes the missing code.
    const CodeSpan target_columns[] = {data.target_codes};
    const CodeSpan non_target_columns[] = {data.non_target_codes};
    const std::uint32_t label_counts[] = {n_labels};
    Result<CorrTable> corr = compute_corr(target_columns, non_target_columns, label_counts, smoothing);
    if (!corr.ok()) return std::move(corr.error());
    data.corr = std::move(corr).value();
    return data;
}

}  // namespace

Result<ContCaterData> cont_cater_kernel(const ColValues& group_values, const NullMask& group_null,
                                        std::span<const double> weights, const ColValues& target_values,
                                        const NullMask& target_null, const ColValues& non_target_values,
                                        const NullMask& non_target_null, std::uint32_t n_cat, double smoothing) {
    // Both length checks run before any work, weights first and then the group mask.
    if (group_values.length != weights.size()) return value_error("group_values and weights must have the same length");
    if (byte_mask_length_differs(group_null, group_values.length))
        return value_error("group_values and group_null must have the same length");
    // The scratch scope spans both the cut search and finish_job.
    cater::ScratchCall scratch;
    ContCaterData data;
    bool saw_nan = false;
    KELM_RETURN_IF_ERROR(group_cuts(group_values, group_null, weights, n_cat, data.cuts, saw_nan));
    // A missing label is made when the group had a NaN or its mask can hold a null row; a bitmap
    // mask always counts.
    const bool has_missing = saw_nan || cater::has_null_rows(group_null);
    return finish_job(std::move(data), has_missing, target_values, target_null, non_target_values, non_target_null,
                      smoothing);
}

namespace cater {

// Overload for a group already held as a GroupOrder: the cuts and the missing flag come from it,
// so there is no group mask to check here.
Result<ContCaterData> cont_cater_kernel(const GroupOrder& group, std::span<const double> weights,
                                        const ColValues& target_values, const NullMask& target_null,
                                        const ColValues& non_target_values, const NullMask& non_target_null,
                                        std::uint32_t n_cat, double smoothing) {
    // Uses the same message as the other overload, so callers see the same error whichever form
    // they use.
    if (group.n_rows() != weights.size()) return value_error("group_values and weights must have the same length");
    ScratchCall scratch;
    ContCaterData data;
    KELM_RETURN_IF_ERROR(group.cuts(weights, n_cat, data.cuts));
    return finish_job(std::move(data), group.has_missing(), target_values, target_null, non_target_values,
                      non_target_null, smoothing);
}

}  // namespace cater
}  // namespace kelm
