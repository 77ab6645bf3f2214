// Private to src/corr: the counting kernels behind count_cells, the sparse
// layout's forms and the batched writer of sorted cells.
#pragma once

#include "corr/big_alloc.hpp"
#include "corr/corr.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelm::counting {

// One side of a dense count. Columns hold `CodeT` codes (std::uint8_t,
// std::uint16_t or std::uint32_t, fixed per job), all n_rows long.
template <class CodeT>
struct DenseSide {
    const CodeT* const* columns = nullptr;
    std::size_t n_features = 0;
    std::size_t n_rows = 0;
    const std::uint32_t* label_counts = nullptr;
    const std::uint32_t* radices = nullptr;  // label count + 1; their product W <= 2^20
    std::uint64_t n_cells = 0;               // W
    std::uint32_t* counts = nullptr;         // W cells
    std::uint8_t* touched = nullptr;         // flags (every other byte), or null: no flags
};

// Adds the side's rows to `counts` (and flags their 16-cell blocks). With
// `check`, every code is compared with its label count first, a chunk of rows
// at a time; returns false, with the counts incomplete, at the first chunk
// holding a code above it. Without `check` codes must be in range (an index
// past W would be written otherwise). Runs the copy for the instruction set
// of cpu::isa(); every copy counts alike.
bool count_dense_side(const DenseSide<std::uint32_t>& side, bool check);
bool count_dense_side(const DenseSide<std::uint16_t>& side);
bool count_dense_side(const DenseSide<std::uint8_t>& side);

// The sparse layout (W above the dense limits or overflowing): the non-empty
// cells in ascending code-tuple order. With at most 4 features a code above
// 65,535 is the 16-bit ValueError of the first such row, target rows first.
// Throws std::bad_alloc (count_cells turns it into an error value).
Result<SortedCells> count_sorted(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target);

// How count_sorted counts a given input (cell_sort.cpp explains each form).
enum class SparseForm { ObservedDense, Buckets, RadixSort, SmallSort, WideMap };
// The form count_sorted takes for these columns (shape-valid, no code above
// 65,535 with at most 4 features); for tests and benchmarks.
SparseForm sparse_form(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target);

// The non-empty cells of a dense count in ascending cell order (= code-tuple
// order), drained as drain_dense does (the arrays go back to the pool).
// max_cells bounds the room reserved up front; more cells still fit.
SortedCells sorted_from_dense(DenseCounts& dense, std::size_t max_cells);

// Appends cells to a SortedCells in batches: vector::insert from a small
// buffer writes each output element once (resize would zero it first).
class CellWriter {
public:
    CellWriter(SortedCells& out, std::size_t n_features)
        : out_(out), n_(n_features), nt_(BATCH), t_(BATCH), codes_(BATCH * n_features) {}
    // Room for n_cells cells up front; more still fit.
    void reserve(std::size_t n_cells) {
        reserve_huge(out_.codes, n_cells * n_);
        reserve_huge(out_.non_target, n_cells);
        reserve_huge(out_.target, n_cells);
    }
    // Appends one cell; `codes_of(out)` writes its n codes.
    template <class Decode>
    [[gnu::always_inline]] void add(std::uint32_t nt, std::uint32_t t, Decode&& codes_of) {
        codes_of(codes_.data() + used_ * n_);
        nt_[used_] = nt;
        t_[used_] = t;
        if (++used_ == BATCH) flush();
    }
    // Room for n more cells in the batch (n <= 256); then write cell i of
    // them at slot(i) and commit how many were kept. Lets a caller write
    // candidates unconditionally and keep only some, without a branch each.
    void make_room(std::size_t n) {
        if (used_ + n > BATCH) flush();
    }
    std::uint32_t* codes_slot(std::size_t i) { return codes_.data() + (used_ + i) * n_; }
    std::uint32_t* non_target_slot() { return nt_.data() + used_; }
    std::uint32_t* target_slot() { return t_.data() + used_; }
    void commit(std::size_t n) { used_ += n; }
    void flush() {
        out_.codes.insert(out_.codes.end(), codes_.begin(), codes_.begin() + used_ * n_);
        out_.non_target.insert(out_.non_target.end(), nt_.begin(), nt_.begin() + used_);
        out_.target.insert(out_.target.end(), t_.begin(), t_.begin() + used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t BATCH = 256;
    SortedCells& out_;
    std::size_t n_;
    std::size_t used_ = 0;
    std::vector<std::uint32_t> nt_, t_, codes_;
};

// The largest code of a column, 0 for an empty one (vectorized).
std::uint32_t max_code(CodeSpan codes);

}  // namespace kelm::counting
