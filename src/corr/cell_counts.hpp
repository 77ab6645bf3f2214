// The two layouts of a joint cell count (private to src/corr; other folders
// walk counts through drain_cells in corr/corr.hpp) and the cell keys that
// word the sparse layout's 16-bit error and hash the widest tuples.
#pragma once

#include "base/error.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The key of one row: codes columns[j][row] for every feature j. Requires at
// least one column and row < the length of each. For at most 4 features a
// code above 65,535 is a ValueError
// "bin code {code} does not fit into 16 bits; too many categories for kelm_rs".
Result<ComboKey> combo_key_for(std::span<const CodeSpan> columns, std::size_t row);

}  // namespace kelm
