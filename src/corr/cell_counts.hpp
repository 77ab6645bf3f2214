// The two layouts of a joint cell count (private to src/corr; other folders
// walk counts through drain_cells in corr/corr.hpp).
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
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
// Layouts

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

// The sparse layout: every cell that at least one row falls into, in
// ascending lexicographic order of the code tuples (feature 0 first), with
// its counts. Owned by the caller; nothing goes back to a pool.
struct SortedCells {
    std::vector<std::uint32_t> codes;       // size() * n_features, row-major
    std::vector<std::uint32_t> non_target;  // one count per cell
    std::vector<std::uint32_t> target;
    std::size_t n_features = 0;
    std::size_t size() const { return target.size(); }
};

using CellCounts = std::variant<DenseCounts, SortedCells>;

// Cells with W <= DENSE_MAX_CELLS and W <= rows*DENSE_CELLS_PER_ROW + DENSE_CELL_SLACK
// are counted densely.
inline constexpr std::uint64_t DENSE_MAX_CELLS = std::uint64_t{1} << 20;
inline constexpr std::uint64_t DENSE_CELLS_PER_ROW = 64;
inline constexpr std::uint64_t DENSE_CELL_SLACK = 4096;

}  // namespace kelm
