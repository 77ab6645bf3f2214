// The derived columns of a table from its count columns, a block of rows at a
// time: computed into small buffers (vectorized; IEEE division and square
// root are exact in every lane) and appended, so each column element is
// written once.
#include "corr/big_alloc.hpp"
#include "corr/derived_row.hpp"
#include "corr/table_build.hpp"

#include "base/cpu_features.hpp"

#include <algorithm>

namespace kelm::table_math {

namespace {

// Rows per block: the eight buffers of Block hold 8 × 256 doubles, 16384 bytes, on the stack of
// fill_columns.
constexpr std::size_t BLOCK_ROWS = 256;

// One buffer per derived column; a short last block uses only its first m entries, and unsmoothed
// tables never write the three smoothed buffers.
struct Block {
    double proportion[BLOCK_ROWS], proportion_right[BLOCK_ROWS], diff[BLOCK_ROWS], diff_plain[BLOCK_ROWS],
        max_proportion[BLOCK_ROWS], proportion_smooth[BLOCK_ROWS], proportion_right_smooth[BLOCK_ROWS],
        diff_plain_smooth[BLOCK_ROWS];
};

// Smooth is a compile-time constant, so unsmoothed tables skip the smoothed stores. Each lane goes
// through derive alone, so its values match a row-by-row computation.
template <bool Smooth>
[[gnu::always_inline]] inline void derive_block(const std::uint32_t* __restrict nt, const std::uint32_t* __restrict t,
                                                std::size_t m, const Totals& c, Block& b) {
    for (std::size_t i = 0; i < m; ++i) {
        const Row row = derive(nt[i], t[i], c, Smooth);
        b.proportion[i] = row.proportion;
        b.proportion_right[i] = row.proportion_right;
        b.diff[i] = row.diff;
        b.diff_plain[i] = row.diff_plain;
        b.max_proportion[i] = row.max_proportion;
        if constexpr (Smooth) {
            b.proportion_smooth[i] = row.proportion_smooth;
            b.proportion_right_smooth[i] = row.proportion_right_smooth;
            b.diff_plain_smooth[i] = row.diff_plain_smooth;
        }
    }
}

// Works through the rows in blocks of BLOCK_ROWS. For example, n = 600 gives blocks of 256, 256
// and 88 rows, since m = min(256, 600 − 512). Each block is computed into b and then appended to
// every column.
template <bool Smooth>
[[gnu::always_inline]] inline void fill_columns(CorrTable& table, const Totals& c) {
    const std::size_t n = table.count.size();
    std::vector<double>* plain[] = {&table.proportion, &table.proportion_right, &table.diff, &table.diff_plain,
                                    &table.max_proportion};
    std::vector<double>* smoothed[] = {&table.proportion_smooth, &table.proportion_right_smooth,
                                       &table.diff_plain_smooth};
    // Each column gets room for all n rows before the first append, so the appends below fill the
    // reserved space without growing it again.
    for (auto* column : plain) counting::reserve_huge(*column, n);
    if constexpr (Smooth)
        for (auto* column : smoothed) counting::reserve_huge(*column, n);
    Block b;
    for (std::size_t start = 0; start < n; start += BLOCK_ROWS) {
        const std::size_t m = std::min(BLOCK_ROWS, n - start);
        derive_block<Smooth>(table.count.data() + start, table.count_right.data() + start, m, c, b);
        const double* plain_values[] = {b.proportion, b.proportion_right, b.diff, b.diff_plain, b.max_proportion};
        // Appends the block's m values to the five plain columns, in the same order as the plain
        // array, so a column must start empty for row i to land at index i.
        for (int k = 0; k < 5; ++k) plain[k]->insert(plain[k]->end(), plain_values[k], plain_values[k] + m);
        if constexpr (Smooth) {
            const double* smooth_values[] = {b.proportion_smooth, b.proportion_right_smooth, b.diff_plain_smooth};
            for (int k = 0; k < 3; ++k) smoothed[k]->insert(smoothed[k]->end(), smooth_values[k], smooth_values[k] + m);
        }
    }
}

void fill_base(CorrTable& table, const Totals& c) {
    table.smooth ? fill_columns<true>(table, c) : fill_columns<false>(table, c);
}
// The same body as fill_base, compiled with AVX2 enabled so the block loop can use those
// instructions; fill_avx512 does the same for AVX-512.
__attribute__((target("avx2"))) void fill_avx2(CorrTable& table, const Totals& c) {
    table.smooth ? fill_columns<true>(table, c) : fill_columns<false>(table, c);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2"))) void fill_avx512(CorrTable& table,
                                                                                    const Totals& c) {
    table.smooth ? fill_columns<true>(table, c) : fill_columns<false>(table, c);
}

}  // namespace

void fill_derived_columns(CorrTable& table, double k_as_float) {
    // Totals takes the non-target total first, and its per-table square roots and smoothed
    // denominators are computed once here.
    const Totals c(table.total_non_target, table.total_target, table.alpha, k_as_float);
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return fill_avx512(table, c);
        case cpu::Isa::Avx2: return fill_avx2(table, c);
        default: return fill_base(table, c);
    }
}

}  // namespace kelm::table_math
