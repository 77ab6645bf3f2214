// Correlation tables: one row per non-empty joint cell with its counts and
// derived share columns.
#include "corr/corr.hpp"
#include "corr/counting.hpp"
#include "corr/table_build.hpp"

#include <algorithm>

namespace kelm {

TableK table_k(std::span<const std::uint32_t> label_counts) {
    TableK k;
    bool wide = false;
    for (std::uint32_t count : label_counts)
        wide |= __builtin_mul_overflow(k.wrapped, std::max<std::uint64_t>(count, 1), &k.wrapped);
    if (!wide) {
        k.smoothing = static_cast<double>(k.wrapped);
        return k;
    }
    // This runs only after an overflow and starts from smoothing's initial 1.0. For 65,536^4 the
    // wrapped product is 0 but smoothing is 2^64.
    for (std::uint32_t count : label_counts) k.smoothing *= static_cast<double>(std::max<std::uint32_t>(count, 1));
    return k;
}

namespace counting {

SortedCells sorted_from_dense(DenseCounts& dense, std::size_t max_cells) {
    const std::size_t n_features = dense.radices.size();
    SortedCells cells;
    cells.n_features = n_features;
    // Cell indexes are below 2^20, so radices and quotients fit 32 bits.
    std::vector<std::uint32_t> radices(dense.radices.begin(), dense.radices.end());
    CellWriter out(cells, n_features);
    // The reservation is capped by both max_cells and the size of the target count array.
    out.reserve(std::min(max_cells, dense.target.size()));
    drain_dense(dense, [&](std::uint32_t cell, CellPair pair) {
        out.add(pair.non_target, pair.target, [&](std::uint32_t* codes) {
            std::uint32_t rest = cell;
            for (std::size_t j = n_features; j-- > 0;) {
                codes[j] = rest % radices[j];
                rest /= radices[j];
            }
        });
    });
    // Writes the last partial batch; without it up to 255 cells would be lost.
    out.flush();
    return cells;
}

}  // namespace counting

namespace {

// May throw std::bad_alloc, which compute_corr turns into a Memory error.
Result<CorrTable> compute_corr_throwing(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                        std::span<const std::uint32_t> label_counts, double alpha) {
    CorrTable table;
    const TableK k = table_k(label_counts);
    table.k = k.wrapped;
    table.smoothing_k = k.smoothing;
    table.alpha = alpha;
    // NaN compares false here, so a NaN alpha gives no smoothing.
    table.smooth = alpha > 0.0;
    if (!target.empty()) table.total_target = static_cast<double>(target[0].size());
    if (!non_target.empty()) table.total_non_target = static_cast<double>(non_target[0].size());

    Result<CellCounts> counted = count_cells(target, non_target, label_counts);
    if (!counted.ok()) return counted.error();
    // A dense count has at most one cell per counted row.
    const std::size_t n_rows = target[0].size() + non_target[0].size();
    SortedCells cells = std::holds_alternative<DenseCounts>(counted.value())
                            ? counting::sorted_from_dense(std::get<DenseCounts>(counted.value()), n_rows)
                            : std::get<SortedCells>(std::move(counted.value()));
    // An empty table keeps combo_width 0.
    if (cells.size() > 0) table.combo_width = target.size();
    // The count columns are the cells' own; the derived ones are computed a
    // block of rows at a time.
    table.combo = std::move(cells.codes);
    table.count = std::move(cells.non_target);
    table.count_right = std::move(cells.target);
    // The derived columns use smoothing_k, not the wrapped k.
    table_math::fill_derived_columns(table, table.smoothing_k);
    return table;
}

}  // namespace

Result<CorrTable> compute_corr(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts, double alpha) {
    return catching_alloc([&] { return compute_corr_throwing(target, non_target, label_counts, alpha); });
}

}  // namespace kelm
