// Joint cell counting and correlation tables: what other folders call.
//
// Plain C++: no Python objects. Everything here may run on worker threads
// without the interpreter lock and throws nothing (allocation failures come
// back as errors of kind Memory). The only per-thread state is the scratch
// pool of count arrays that dense counts borrow; a count is drained (or
// dropped) on the thread that made it.
#pragma once

#include "base/error.hpp"
#include "corr/cell_counts.hpp"
#include "corr/dense_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelm {

// ---------------------------------------------------------------------------
// Joint cell counting

// Cell counts are 32-bit: a side with more rows than this could overflow a
// cell, so every unit that counts rows into cells rejects such a side first.
inline constexpr std::uint64_t MAX_SIDE_ROWS = 0xFFFFFFFF;

// ValueError "{side} has {n_rows} rows; cell counts are 32-bit, so a side may
// have at most 4294967295 rows" when n_rows > MAX_SIDE_ROWS. Reads no row.
Status check_side_rows(std::uint64_t n_rows, std::string_view side);

// The shape checks that count_cells relies on: at least one column per side,
// the same number on both sides, equal lengths within a side, one label count
// per feature, then check_side_rows for the target and the non-target side.
// A ValueError says what is wrong.
Status check_count_inputs(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                          std::span<const std::uint32_t> label_counts);

// Counts the target and non-target rows of every joint cell.
//   target, non_target: one code column per feature, same features in the same
//     order; a side's row count is the length of its first column.
//   label_counts: one per feature; feature j's valid codes are 0..label count.
// Preconditions: those of check_count_inputs (callers validate; a violation is
// still reported as that ValueError rather than read out of bounds).
// Layout: dense when the product W of the radices is at most 2^20 and at most
// 64 cells per counted row plus 4,096 (dense_cell_count); sparse otherwise
// (also when W overflows). The layout decides which errors exist, nothing
// else: both give the same cells, counts and order. Errors (ValueError):
//   dense:  "{side} bin code {code} exceeds the label count {count} of feature {j}"
//           for the first code above its label count, feature by feature,
//           target before non-target within a feature; nothing is taken from
//           the scratch pool then;
//   sparse with at most 4 features: "bin code {code} does not fit into 16
//           bits; too many categories for kelm_rs" for the first row holding
//           a code above 65,535 (target rows first; the row's first such
//           code in feature order). Sparse layouts do not
//           compare codes with the label counts.
// An allocation failure is an error of kind Memory; nothing is thrown.
// Shares nothing but the calling thread's scratch pool; safe on any thread.
Result<CellCounts> count_cells(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts);

// count_cells for callers that have already checked every code against its
// label count (the combination search checks each column once per call):
// the dense layout skips its range check. A code above its label count is
// then undefined behaviour, so only pass columns known to be in range.
Result<CellCounts> count_cells_unchecked(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                         std::span<const std::uint32_t> label_counts);

// The layout rule: W, the product of the radices (label count + 1 each), when
// a count of n_rows rows (both sides) is dense, that is W <= 2^20 and
// W <= n_rows*64 + 4,096; nothing when it is sparse (also when W overflows).
std::optional<std::uint64_t> dense_cell_count(std::span<const std::uint32_t> label_counts, std::uint64_t n_rows);

// The dense count of columns narrowed to CodeT (std::uint8_t or
// std::uint16_t), for callers that have checked every code against its label
// count and copied the columns narrow (the combination search): the counts of
// count_cells_unchecked from a quarter or half of the bytes. Requires the
// shape preconditions of check_count_inputs and
// n_cells == dense_cell_count(label_counts, rows of both sides). An allocation
// failure is an error of kind Memory; there is no other error.
template <class CodeT>
Result<DenseCounts> count_dense_narrow(std::span<const std::span<const CodeT>> target,
                                       std::span<const std::span<const CodeT>> non_target,
                                       std::span<const std::uint32_t> label_counts, std::uint64_t n_cells);

// The codes of dense cell `cell` (codes.size() features): the mixed-radix
// index decoded with `radices`, last feature first.
inline void decode_cell(std::uint64_t cell, std::span<const std::uint64_t> radices, std::span<std::uint32_t> codes) {
    for (std::size_t j = codes.size(); j-- > 0;) {
        codes[j] = static_cast<std::uint32_t>(cell % radices[j]);
        cell /= radices[j];
    }
}

// Where a visited cell sits; decodes into its code tuple only when asked.
class CellCodes {
public:
    static CellCodes dense(std::uint64_t cell, std::span<const std::uint64_t> radices) {
        return CellCodes(cell, radices, nullptr);
    }
    // A sorted cell's codes, read in place.
    static CellCodes sorted(const std::uint32_t* codes) { return CellCodes(0, {}, codes); }
    // Writes the cell's codes, feature 0 first (out.size() = the count's features).
    void decode(std::span<std::uint32_t> out) const {
        if (codes_ != nullptr) {
            std::copy_n(codes_, out.size(), out.begin());
        } else {
            decode_cell(cell_, radices_, out);
        }
    }

private:
    CellCodes(std::uint64_t cell, std::span<const std::uint64_t> radices, const std::uint32_t* codes)
        : cell_(cell), radices_(radices), codes_(codes) {}
    std::uint64_t cell_;
    std::span<const std::uint64_t> radices_;
    const std::uint32_t* codes_;
};

// Calls visit(CellPair{non_target, target}, const CellCodes&) for every
// non-empty cell of `counts` in ascending code order (the same order in both
// layouts). A dense count's arrays go back to this thread's scratch pool,
// cleared on the way; `counts` is spent afterwards.
template <class F>
void drain_cells(CellCounts& counts, F&& visit) {
    if (auto* dense = std::get_if<DenseCounts>(&counts)) {
        const std::span<const std::uint64_t> radices = dense->radices;
        drain_dense(*dense, [&](std::uint32_t cell, CellPair pair) { visit(pair, CellCodes::dense(cell, radices)); });
        return;
    }
    const SortedCells& sorted = std::get<SortedCells>(counts);
    for (std::size_t c = 0; c < sorted.size(); ++c)
        visit(CellPair{sorted.non_target[c], sorted.target[c]},
              CellCodes::sorted(sorted.codes.data() + c * sorted.n_features));
}

// ---------------------------------------------------------------------------
// Correlation tables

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
    double smoothing_k = 1.0;  // TableK::smoothing of the same label counts
    bool smooth = false;
};

// The k of a table over features with these label counts: the product of
// max(label count, 1). `wrapped` is the product modulo 2^64 (CorrTable::k).
// `smoothing` is the k of the smoothed shares' denominators: double(wrapped)
// while the product fits 64 bits; otherwise the product formed in 64-bit
// floats, feature by feature, because a wrapped k (0 for 65,536^4) would
// push smoothed shares above 1.
struct TableK {
    std::uint64_t wrapped = 1;
    double smoothing = 1.0;
};
TableK table_k(std::span<const std::uint32_t> label_counts);

// Builds the table of the given columns (as for count_cells, whose
// preconditions and errors it shares): k and smoothing_k from table_k,
// smooth = alpha > 0 (false for NaN), totals = the row counts of the two
// sides. Both layouts give the same rows.
// Touches no Python object, throws nothing; uses the calling thread's
// scratch pool.
Result<CorrTable> compute_corr(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts, double alpha);

}  // namespace kelm
