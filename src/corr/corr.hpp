// Encoded code series, joint cell counting and correlation tables.
//
// Plain C++: no Python objects. Everything here may run on worker threads
// without the interpreter lock; the only per-thread state is the scratch pool
// of count arrays (and its spare block-flag array), which is not reentrant
// within one thread.
#pragma once

#include "base/error.hpp"

#include <boost/unordered/unordered_flat_map.hpp>
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelm {

using Codes = std::vector<std::uint32_t>;
using CodeSpan = std::span<const std::uint32_t>;

// One joint cell's counts, in the order used everywhere: non-target, target.
struct CellPair {
    std::uint32_t non_target = 0;
    std::uint32_t target = 0;
    friend bool operator==(const CellPair&, const CellPair&) = default;
};

// ---------------------------------------------------------------------------
// Cell keys

// The codes of a cell of 5 to 8 features, kept without a heap allocation.
// Slots past `n` hold 0. Ordered by n, then slot by slot.
struct InlineCodes {
    std::uint8_t n = 0;
    std::array<std::uint32_t, 8> slots{};
    friend auto operator<=>(const InlineCodes&, const InlineCodes&) = default;
};

// The key of one joint cell in the sparse layout. The variant follows the
// number of features n, the same for every key of one count:
//   n <= 4   Packed: one word, feature j's code (at most 65,535) in bits
//            16*(n-1-j) .. 16*(n-1-j)+15, feature 0 in the highest used slot;
//   n 5..8   Inline: InlineCodes;
//   n >= 9   Heap:   the n codes in a heap array.
// Ordered first by variant (Packed < Inline < Heap), then Packed by the word,
// Inline by count and slots, Heap lexicographically and then by length. For
// the keys of one count this is the lexicographic order of the code tuples,
// feature 0 first.
class ComboKey {
public:
    enum class Kind : std::uint8_t { Packed, Inline, Heap };

    static ComboKey packed(std::uint64_t word) { return ComboKey(Storage(std::in_place_index<0>, word)); }
    static ComboKey inline_codes(const InlineCodes& codes) { return ComboKey(Storage(std::in_place_index<1>, codes)); }
    static ComboKey heap(std::vector<std::uint32_t> codes) {
        return ComboKey(Storage(std::in_place_index<2>, std::move(codes)));
    }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    std::uint64_t word() const { return std::get<0>(storage_); }            // Packed only
    const InlineCodes& inline_part() const { return std::get<1>(storage_); }  // Inline only
    CodeSpan heap_codes() const { return std::get<2>(storage_); }          // Heap only

    // Writes the key's n codes into `out` (out.size() == n, the number of
    // features the key was built from).
    void decode(std::span<std::uint32_t> out) const;

    friend bool operator==(const ComboKey&, const ComboKey&) = default;
    friend bool operator<(const ComboKey& a, const ComboKey& b) { return a.storage_ < b.storage_; }

private:
    using Storage = std::variant<std::uint64_t, InlineCodes, std::vector<std::uint32_t>>;
    explicit ComboKey(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

// A Heap key's codes, looked up without building the key (no allocation per
// counted row).
struct HeapCodesView {
    CodeSpan codes;
};

// A fast non-cryptographic hash of the key's content (codes come from us, not
// from an adversary). Mixes fully, so the map applies no extra mixing.
struct ComboKeyHash {
    using is_transparent = void;
    using is_avalanching = void;
    std::size_t operator()(const ComboKey& key) const;
    std::size_t operator()(HeapCodesView view) const;
};

struct ComboKeyEqual {
    using is_transparent = void;
    bool operator()(const ComboKey& a, const ComboKey& b) const { return a == b; }
    bool operator()(const ComboKey& a, HeapCodesView b) const;
    bool operator()(HeapCodesView a, const ComboKey& b) const { return (*this)(b, a); }
};

// ---------------------------------------------------------------------------
// Joint cell counting

// The sparse layout: every cell that at least one row falls into, with its
// (non-target, target) counts. No defined iteration order.
using SparseCells = boost::unordered_flat_map<ComboKey, CellPair, ComboKeyHash, ComboKeyEqual>;

// Dense layout: both count arrays are indexed by the mixed-radix cell index
// ((c0*r1 + c1)*r2 + c2)..., feature 0 most significant, and have
// W = product of the radices (at most 2^20, so an index fits 32 bits)
// elements. They come from the calling thread's scratch pool. A consumer
// either reads them by cell index (decoding with the radices, last feature
// first) and then hands both back with recycle_scratch, target first; or lets
// drain_dense walk the non-empty cells and hand them back already cleared,
// which spares the next count on this thread the clearing. Either way on the
// thread that counted; dropping them only loses the reuse.
struct DenseCounts {
    std::vector<std::uint32_t> target;
    std::vector<std::uint32_t> non_target;
    std::vector<std::uint64_t> radices;  // label count + 1 per feature
    // Empty, or two flags per block of 16 cells (entry 2*b for the target
    // array, 2*b+1 for the non-target array), nonzero when a row of that side
    // fell into block b, padded with zeros to a multiple of 16 entries. Kept
    // when the arrays hold many more cells than rows, so that walking and
    // clearing them costs in proportion to the rows.
    std::vector<std::uint8_t> touched_blocks;
};

struct SparseCounts {
    SparseCells cells;
    std::size_t n_features = 0;  // the length of every key's code tuple
};

using CellCounts = std::variant<DenseCounts, SparseCounts>;

// Cells with W <= DENSE_MAX_CELLS and W <= rows*DENSE_CELLS_PER_ROW + DENSE_CELL_SLACK
// are counted densely.
inline constexpr std::uint64_t DENSE_MAX_CELLS = std::uint64_t{1} << 20;
inline constexpr std::uint64_t DENSE_CELLS_PER_ROW = 64;
inline constexpr std::uint64_t DENSE_CELL_SLACK = 4096;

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
// 64 cells per counted row plus 4,096; sparse otherwise (also when W
// overflows). Errors (ValueError):
//   dense:  "{side} bin code {code} exceeds the label count {count} of feature {j}"
//           for the first code above its label count, feature by feature,
//           target before non-target within a feature; nothing is taken from
//           the scratch pool then;
//   sparse with at most 4 features: the 16-bit message of combo_key_for for
//           the first such code, target rows first. Sparse layouts do not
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

// The key of one row: codes columns[j][row] for every feature j. Requires at
// least one column and row < the length of each. For at most 4 features a
// code above 65,535 is a ValueError
// "bin code {code} does not fit into 16 bits; too many categories for kelm_rs".
Result<ComboKey> combo_key_for(std::span<const CodeSpan> columns, std::size_t row);

// The cells of a sparse count sorted ascending by key (= by code tuple).
std::vector<const SparseCells::value_type*> sorted_cells(const SparseCounts& counts);

// ---------------------------------------------------------------------------
// Per-thread scratch pool of count arrays (at most 2 kept)

// An array of exactly n zeros: the most recently recycled array of this
// thread's pool (keeping its capacity), or a new one.
std::vector<std::uint32_t> take_scratch(std::size_t n);
// Hands an array back to this thread's pool; it is freed when the pool
// already holds 2 arrays.
void recycle_scratch(std::vector<std::uint32_t>&& array);
// Number of arrays in this thread's pool (0..2).
std::size_t scratch_pool_size();

namespace detail {
// recycle_scratch for an array whose every element is already zero: the next
// take_scratch of at most its length needs no clearing.
void recycle_zeroed_scratch(std::vector<std::uint32_t>&& array);
// Hands back an all-zero flag array for the next dense count.
void recycle_touched_blocks(std::vector<std::uint8_t>&& flags);
// Bit i set when flags[i] (i < 16) is nonzero.
inline unsigned set_flag_mask(const std::uint8_t* flags) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & 0xFFFFu;
}

// Bit i set when cell i of the 16 cells at `counts` is nonzero.
[[gnu::always_inline]] inline unsigned nonzero_mask(const std::uint32_t* counts) {
    const __m128i zero = _mm_setzero_si128();
    const auto quarter = [&](int q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + 4 * q));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))));
    };
    const unsigned empty = quarter(0) | (quarter(1) << 4) | (quarter(2) << 8) | (quarter(3) << 12);
    return ~empty & 0xFFFFu;
}

// Clears N cells (a multiple of 4) with plain vector stores: a library
// memset call costs more than the stores for these sizes.
template <std::size_t N>
[[gnu::always_inline]] inline void zero_cells(std::uint32_t* cells) {
    for (std::size_t i = 0; i < N; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), _mm_setzero_si128());
}

// Visits the non-empty cells of the block of `n_cells` (at most 16) cells
// starting at first_cell in ascending order, then clears it. A side that is
// known to be all zero in the block is neither read nor written.
template <class F>
[[gnu::always_inline]] inline void drain_block(std::uint32_t* target, std::uint32_t* non_target, std::size_t first_cell, std::size_t n_cells,
                 bool has_target, bool has_non_target, F& visit) {
    std::uint32_t* t = target + first_cell;
    std::uint32_t* u = non_target + first_cell;
    if (n_cells < 16) {  // the short last block
        for (std::size_t i = 0; i < n_cells; ++i) {
            if ((t[i] | u[i]) == 0) continue;
            visit(static_cast<std::uint32_t>(first_cell + i), CellPair{u[i], t[i]});
            t[i] = 0;
            u[i] = 0;
        }
        return;
    }
    unsigned mask = (has_target ? nonzero_mask(t) : 0u) | (has_non_target ? nonzero_mask(u) : 0u);
    if (mask == 0) return;
    do {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
        visit(static_cast<std::uint32_t>(first_cell + i),
              CellPair{has_non_target ? u[i] : 0u, has_target ? t[i] : 0u});
        mask &= mask - 1;
    } while (mask != 0);
    if (has_target) zero_cells<16>(t);
    if (has_non_target) zero_cells<16>(u);
}
}  // namespace detail

// The codes of dense cell `cell` (codes.size() features): the mixed-radix
// index decoded with `radices`, last feature first.
inline void decode_cell(std::uint64_t cell, std::span<const std::uint64_t> radices, std::span<std::uint32_t> codes) {
    for (std::size_t j = codes.size(); j-- > 0;) {
        codes[j] = static_cast<std::uint32_t>(cell % radices[j]);
        cell /= radices[j];
    }
}

// Calls visit(cell_index, CellPair{non_target, target}) for every non-empty
// cell of a dense count in ascending cell index order, then hands both arrays
// back to the scratch pool (target first), cleared as it went, so the next
// count on this thread takes them without clearing. Tests 16 cells at a time,
// or, when flagged, only the blocks and sides that rows fell into.
// `counts` is left without arrays.
template <class F>
void drain_dense(DenseCounts& counts, F&& visit) {
    std::uint32_t* target = counts.target.data();
    std::uint32_t* non_target = counts.non_target.data();
    const std::size_t n_cells = counts.target.size();
    const std::size_t n_blocks = (n_cells + 15) / 16;
    if (!counts.touched_blocks.empty()) {
        // Flags are read 16 at a time (8 blocks, both sides); the array is
        // padded to a multiple of 16 zero bytes.
        std::uint8_t* flags = counts.touched_blocks.data();
        const std::size_t n_groups = counts.touched_blocks.size() / 16;
        for (std::size_t g = 0; g < n_groups; ++g) {
            unsigned m = detail::set_flag_mask(flags + 16 * g);
            if (m == 0) continue;
            do {
                const unsigned i = static_cast<unsigned>(__builtin_ctz(m)) & ~1u;  // the block's target flag
                const std::size_t b = g * 8 + i / 2;
                detail::drain_block(target, non_target, b * 16, std::min<std::size_t>(16, n_cells - b * 16),
                                    ((m >> i) & 1u) != 0, ((m >> (i + 1)) & 1u) != 0, visit);
                m &= ~(3u << i);
            } while (m != 0);
            std::memset(flags + 16 * g, 0, 16);
        }
        detail::recycle_touched_blocks(std::move(counts.touched_blocks));
    } else {
        // 64 cells per mask: one data-dependent loop exit per 64 cells, and
        // whole groups cleared at once when they held anything.
        std::size_t first = 0;
        for (; first + 64 <= n_cells; first += 64) {
            std::uint64_t mask = 0;
            for (int q = 0; q < 4; ++q)
                mask |= std::uint64_t{detail::nonzero_mask(target + first + 16 * q) |
                                      detail::nonzero_mask(non_target + first + 16 * q)}
                        << (16 * q);
            if (mask == 0) continue;
            do {
                const std::size_t c = first + static_cast<std::size_t>(__builtin_ctzll(mask));
                visit(static_cast<std::uint32_t>(c), CellPair{non_target[c], target[c]});
                mask &= mask - 1;
            } while (mask != 0);
            detail::zero_cells<64>(target + first);
            detail::zero_cells<64>(non_target + first);
        }
        for (std::size_t b = first / 16; b < n_blocks; ++b)
            detail::drain_block(target, non_target, b * 16, std::min<std::size_t>(16, n_cells - b * 16), true, true,
                                visit);
    }
    detail::recycle_zeroed_scratch(std::move(counts.target));
    detail::recycle_zeroed_scratch(std::move(counts.non_target));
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

// Appends one row: `codes` to combo (combo_width becomes codes.size()), nt to
// count, t to count_right, and the derived columns computed with the given
// totals, alpha and the table's smoothing_k (smoothed columns only when `smooth`).
void push_corr_row(CorrTable& table, CodeSpan codes, std::uint32_t nt, std::uint32_t t, bool smooth,
                   double total_target, double total_non_target, double alpha);

}  // namespace kelm
