// Correlation tables: one row per non-empty joint cell with its counts and
// derived share columns.
#include "corr/corr.hpp"

#include <cmath>

namespace kelm {
namespace {

constexpr std::size_t ROWS_RESERVED_UP_FRONT = 4096;

}  // namespace

TableK table_k(std::span<const std::uint32_t> label_counts) {
    TableK k;
    bool wide = false;
    for (std::uint32_t count : label_counts)
        wide |= __builtin_mul_overflow(k.wrapped, std::max<std::uint64_t>(count, 1), &k.wrapped);
    if (!wide) {
        k.smoothing = static_cast<double>(k.wrapped);
        return k;
    }
    for (std::uint32_t count : label_counts) k.smoothing *= static_cast<double>(std::max<std::uint32_t>(count, 1));
    return k;
}

void push_corr_row(CorrTable& table, CodeSpan codes, std::uint32_t nt, std::uint32_t t, bool smooth,
                   double total_target, double total_non_target, double alpha) {
    table.combo.insert(table.combo.end(), codes.begin(), codes.end());
    table.combo_width = codes.size();
    table.count.push_back(nt);
    table.count_right.push_back(t);

    const double nt_f = static_cast<double>(nt);
    const double t_f = static_cast<double>(t);
    const double n_target = total_target;
    const double n_non_target = total_non_target;

    const double proportion = nt_f / n_non_target;
    const double proportion_right = t_f / n_target;
    table.proportion.push_back(proportion);
    table.proportion_right.push_back(proportion_right);

    // m > o exactly when the target share exceeds the non-target share; the
    // margin pulls weakly supported differences to zero.
    const double m = n_non_target * t_f;
    const double o = n_target * nt_f;
    const double margin = n_non_target * std::sqrt(t_f) + n_target * std::sqrt(nt_f) + t_f * std::sqrt(n_non_target) +
                          nt_f * std::sqrt(n_target);
    double diff = 0.0;
    if (m > o) {
        const double shrunk = (m - o - margin) / (o + m);
        diff = shrunk > 0.0 ? shrunk : 0.0;
    } else if (o > m) {
        const double shrunk = (m - o + margin) / (o + m);
        diff = shrunk < 0.0 ? shrunk : 0.0;
    }
    table.diff.push_back(diff);
    table.diff_plain.push_back(proportion_right - proportion);
    table.max_proportion.push_back(std::isnan(proportion_right) || proportion > proportion_right ? proportion
                                                                                                  : proportion_right);
    if (smooth) {
        const double k = table.smoothing_k;
        const double smooth_nt = (nt_f + alpha) / (n_non_target + k * alpha);
        const double smooth_t = (t_f + alpha) / (n_target + k * alpha);
        table.proportion_smooth.push_back(smooth_nt);
        table.proportion_right_smooth.push_back(smooth_t);
        table.diff_plain_smooth.push_back(smooth_t - smooth_nt);
    }
}

namespace {

Result<CorrTable> compute_corr_throwing(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                        std::span<const std::uint32_t> label_counts, double alpha) {
    CorrTable table;
    const TableK k = table_k(label_counts);
    table.k = k.wrapped;
    table.smoothing_k = k.smoothing;
    table.alpha = alpha;
    table.smooth = alpha > 0.0;
    if (!target.empty()) table.total_target = static_cast<double>(target[0].size());
    if (!non_target.empty()) table.total_non_target = static_cast<double>(non_target[0].size());

    Result<CellCounts> counted = count_cells(target, non_target, label_counts);
    if (!counted.ok()) return counted.error();

    const std::size_t n_features = target.size();
    auto reserve_rows = [&](std::size_t n) {
        table.combo.reserve(n * n_features);
        for (auto* column : {&table.count, &table.count_right}) column->reserve(n);
        for (auto* column : {&table.proportion, &table.proportion_right, &table.diff, &table.diff_plain,
                             &table.max_proportion})
            column->reserve(n);
        if (table.smooth)
            for (auto* column : {&table.proportion_smooth, &table.proportion_right_smooth, &table.diff_plain_smooth})
                column->reserve(n);
    };
    std::vector<std::uint32_t> codes(n_features);  // one decode buffer per table
    const bool smooth = table.smooth;
    const double total_target = table.total_target;
    const double total_non_target = table.total_non_target;

    if (const auto* dense = std::get_if<DenseCounts>(&counted.value())) {
        // At most one row per cell and per counted row; beyond a few thousand
        // rows the columns grow geometrically instead of guessing large.
        const std::size_t n_rows = target[0].size() + non_target[0].size();
        reserve_rows(std::min({dense->target.size(), n_rows, ROWS_RESERVED_UP_FRONT}));
    } else {
        reserve_rows(std::get<SparseCounts>(counted.value()).cells.size());
    }
    drain_cells(counted.value(), [&](CellPair pair, const CellCodes& cell) {
        cell.decode(codes);
        push_corr_row(table, codes, pair.non_target, pair.target, smooth, total_target, total_non_target, alpha);
    });
    return table;
}

}  // namespace

Result<CorrTable> compute_corr(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts, double alpha) {
    return catching_alloc([&] { return compute_corr_throwing(target, non_target, label_counts, alpha); });
}

}  // namespace kelm
