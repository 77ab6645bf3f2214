// Joint cell counting: the dense (mixed-radix array) and sparse (hash map)
// layouts, cell keys, and the per-thread scratch pool of count arrays.
#include "corr/corr.hpp"
#include "corr/scratch_pool.hpp"

#include "base/checked.hpp"
#include "base/text.hpp"
#include "base/thread_cache.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelm {

// ---------------------------------------------------------------------------
// Keys

namespace {

// 64x64 -> 128-bit multiply, folded: a fast mixer with good avalanche.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

constexpr std::uint64_t MIX_A = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t MIX_B = 0xD6E8FEB86659FD93ull;

inline std::uint64_t hash_word(std::uint64_t word) { return fold_mul(word ^ MIX_A, MIX_B); }

// Codes two at a time, then the length, so that tuples of different lengths
// with zero tails hash apart.
inline std::uint64_t hash_codes(const std::uint32_t* codes, std::size_t n) {
    std::uint64_t h = MIX_A ^ n;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) h = fold_mul(h ^ (codes[i] | (std::uint64_t{codes[i + 1]} << 32)), MIX_B);
    if (i < n) h = fold_mul(h ^ codes[i], MIX_B);
    return fold_mul(h, MIX_A);
}

}  // namespace

void ComboKey::decode(std::span<std::uint32_t> out) const {
    const std::size_t n = out.size();
    switch (kind()) {
        case Kind::Packed:
            for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<std::uint32_t>((word() >> (16 * (n - 1 - j))) & 0xFFFF);
            break;
        case Kind::Inline:
            std::copy_n(inline_part().slots.begin(), std::min<std::size_t>(n, 8), out.begin());
            break;
        case Kind::Heap:
            std::copy_n(heap_codes().begin(), std::min(n, heap_codes().size()), out.begin());
            break;
    }
}

std::size_t ComboKeyHash::operator()(const ComboKey& key) const {
    switch (key.kind()) {
        case ComboKey::Kind::Packed:
            return hash_word(key.word());
        case ComboKey::Kind::Inline: {
            const InlineCodes& c = key.inline_part();
            return hash_codes(c.slots.data(), c.n) ^ 0x5bd1e995u;
        }
        case ComboKey::Kind::Heap:
            return hash_codes(key.heap_codes().data(), key.heap_codes().size());
    }
    return 0;
}

std::size_t ComboKeyHash::operator()(HeapCodesView view) const {
    return hash_codes(view.codes.data(), view.codes.size());
}

bool ComboKeyEqual::operator()(const ComboKey& a, HeapCodesView b) const {
    if (a.kind() != ComboKey::Kind::Heap) return false;
    CodeSpan codes = a.heap_codes();
    return codes.size() == b.codes.size() && std::equal(codes.begin(), codes.end(), b.codes.begin());
}

namespace {

Error code_too_wide(std::uint32_t code) {
    return value_error("bin code " + decimal(code) + " does not fit into 16 bits; too many categories for kelm_rs");
}

}  // namespace

Result<ComboKey> combo_key_for(std::span<const CodeSpan> columns, std::size_t row) {
    const std::size_t n = columns.size();
    if (n <= 4) {
        std::uint64_t word = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t code = columns[j][row];
            if (code > 0xFFFF) return code_too_wide(code);
            word |= std::uint64_t{code} << (16 * (n - 1 - j));
        }
        return ComboKey::packed(word);
    }
    if (n <= 8) {
        InlineCodes codes;
        codes.n = static_cast<std::uint8_t>(n);
        for (std::size_t j = 0; j < n; ++j) codes.slots[j] = columns[j][row];
        return ComboKey::inline_codes(codes);
    }
    std::vector<std::uint32_t> codes(n);
    for (std::size_t j = 0; j < n; ++j) codes[j] = columns[j][row];
    return ComboKey::heap(std::move(codes));
}

std::vector<const SparseCells::value_type*> sorted_cells(const SparseCounts& counts) {
    std::vector<const SparseCells::value_type*> cells;
    cells.reserve(counts.cells.size());
    for (const auto& entry : counts.cells) cells.push_back(&entry);
    std::sort(cells.begin(), cells.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return cells;
}

// ---------------------------------------------------------------------------
// Scratch pool

namespace {

// Every element of a pooled array (up to its length) and of the spare flag
// array is zero; take_scratch therefore only writes the part it grows. What
// the pool keeps counts against the thread's cap (base/thread_cache.hpp);
// an array that does not fit is freed instead.
struct ScratchPool {
    std::vector<std::uint32_t> arrays[2];
    thread_cache::Charge charges[2];
    std::size_t size = 0;
    std::vector<std::uint8_t> spare_flags;
    thread_cache::Charge flags_charge;
};

thread_local ScratchPool scratch_pool;

template <class T>
void free_array(std::vector<T>& array) {
    memory::freed(memory::capacity_bytes(array));
    memory::free_storage(array);
}

void push_scratch(std::vector<std::uint32_t>&& array) {
    ScratchPool& pool = scratch_pool;
    if (pool.size == 2 || !pool.charges[pool.size].keep(memory::capacity_bytes(array))) {
        free_array(array);
        return;
    }
    pool.arrays[pool.size++] = std::move(array);
}

std::vector<std::uint8_t> take_touched_blocks(std::size_t n) {
    std::vector<std::uint8_t> flags = std::move(scratch_pool.spare_flags);
    scratch_pool.spare_flags = {};
    scratch_pool.flags_charge.drop();
    flags.resize(n);
    return flags;
}

}  // namespace

std::vector<std::uint32_t> take_scratch(std::size_t n) {
    ScratchPool& pool = scratch_pool;
    std::vector<std::uint32_t> array;
    if (pool.size > 0) {
        array = std::move(pool.arrays[--pool.size]);
        pool.charges[pool.size].drop();
    }
    array.resize(n);  // shrinking keeps the zeros; growing appends zeros
    return array;
}

void recycle_scratch(std::vector<std::uint32_t>&& array) {
    array.clear();
    push_scratch(std::move(array));
}

std::size_t scratch_pool_size() { return scratch_pool.size; }

namespace detail {

void recycle_zeroed_scratch(std::vector<std::uint32_t>&& array) { push_scratch(std::move(array)); }

void recycle_touched_blocks(std::vector<std::uint8_t>&& flags) {
    ScratchPool& pool = scratch_pool;
    if (flags.capacity() < pool.spare_flags.capacity()) {
        free_array(flags);  // the larger array stays
        return;
    }
    if (!pool.flags_charge.keep(memory::capacity_bytes(flags))) {
        free_array(pool.spare_flags);
        free_array(flags);
        return;
    }
    pool.spare_flags = std::move(flags);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Counting

Status check_side_rows(std::uint64_t n_rows, std::string_view side) {
    if (n_rows <= MAX_SIDE_ROWS) return {};
    return value_error(std::string(side) + " has " + decimal(n_rows) +
                       " rows; cell counts are 32-bit, so a side may have at most " + decimal(MAX_SIDE_ROWS) +
                       " rows");
}

Status check_count_inputs(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                          std::span<const std::uint32_t> label_counts) {
    if (target.empty()) return value_error("kelm_rs needs at least one feature");
    if (non_target.size() != target.size())
        return value_error("target and non_target must contain the same number of features");
    if (label_counts.size() != target.size())
        return value_error("label_counts must hold one entry per feature (features: " + decimal(target.size()) +
                           ", label counts: " + decimal(label_counts.size()) + ")");
    for (int side = 0; side < 2; ++side) {
        std::span<const CodeSpan> columns = side == 0 ? target : non_target;
        const char* name = side == 0 ? "target" : "non_target";
        for (std::size_t j = 1; j < columns.size(); ++j) {
            if (columns[j].size() != columns[0].size())
                return value_error(std::string(name) + " series must all have the same length: series 0 has length " +
                                   decimal(columns[0].size()) + ", series " + decimal(j) + " has length " +
                                   decimal(columns[j].size()));
        }
    }
    KELM_RETURN_IF_ERROR(check_side_rows(target[0].size(), "target"));
    return check_side_rows(non_target[0].size(), "non_target");
}

namespace {

constexpr std::size_t CHUNK_ROWS = 1024;
constexpr std::size_t BLOCK_SHIFT = 4;  // 16 cells per touched flag
// Touched-block flags are kept when the arrays hold more than this many cells
// per counted row. Below it, setting a flag per row costs more than walking
// every block saves (measured break-even: about 32 cells per row).
constexpr std::uint64_t FLAGGED_CELLS_PER_ROW = 32;

// Whether any of n codes is above `label_count`. Kept branch-free so that it
// vectorizes; the counting pass calls it chunk by chunk, while the chunk is
// hot in cache, instead of making a separate pass over the columns.
__attribute__((target_clones("avx2", "default"))) bool any_code_above(const std::uint32_t* codes, std::size_t n, std::uint32_t label_count) {
    std::uint32_t above = 0;
    for (std::size_t i = 0; i < n; ++i) above |= static_cast<std::uint32_t>(codes[i] > label_count);
    return above != 0;
}

// Counts the rows of one side into `counts` (and sets touched[2*b] for every
// block b they fall into when Flag; the caller offsets `touched` by side). N is the number of features for the unrolled
// kernels (1 to 4), 0 for any number. Returns false, with the counts
// incomplete, at the first chunk holding a code above its label count.
template <int N, bool Flag>
bool count_dense_side(std::span<const CodeSpan> columns, std::span<const std::uint32_t> label_counts,
                      std::span<const std::uint64_t> radices, std::uint32_t* counts, std::uint8_t* touched,
                      bool check) {
    const std::size_t n_features = columns.size();
    const std::size_t n_rows = columns[0].size();
    std::uint32_t radix[4] = {1, 1, 1, 1};
    if constexpr (N > 0)
        for (int j = 0; j < N; ++j) radix[j] = static_cast<std::uint32_t>(radices[j]);
    std::uint32_t index[N == 0 ? CHUNK_ROWS : 1];

    auto bump = [&](std::uint32_t cell) {
        ++counts[cell];
        if constexpr (Flag) touched[(cell >> BLOCK_SHIFT) * 2] = 1;
    };

    for (std::size_t start = 0; start < n_rows; start += CHUNK_ROWS) {
        const std::size_t m = std::min(CHUNK_ROWS, n_rows - start);
        if (check) {
            bool above = false;
            for (std::size_t j = 0; j < n_features; ++j)
                above |= any_code_above(columns[j].data() + start, m, label_counts[j]);
            if (above) return false;
        }

        // Counts the chunk 16 rows at a time, fetching the next chunk's codes
        // meanwhile so that its range check finds them in cache.
        const std::size_t next = start + CHUNK_ROWS;
        auto count_chunk = [&](auto cell_of) {
            for (std::size_t i0 = 0; i0 < m; i0 += 16) {
                if (next + i0 < n_rows)
                    for (std::size_t j = 0; j < n_features; ++j) __builtin_prefetch(columns[j].data() + next + i0);
                const std::size_t end = std::min(i0 + 16, m);
                for (std::size_t i = i0; i < end; ++i) bump(cell_of(i));
            }
        };
        // Codes are in range from here on, so every partial index is below
        // W <= 2^20 and 32-bit arithmetic is exact.
        const std::uint32_t* c0 = columns[0].data() + start;
        if constexpr (N == 1) {
            count_chunk([&](std::size_t i) { return c0[i]; });
        } else if constexpr (N == 2) {
            const std::uint32_t* c1 = columns[1].data() + start;
            const std::uint32_t r1 = radix[1];
            count_chunk([&](std::size_t i) { return c0[i] * r1 + c1[i]; });
        } else if constexpr (N == 3) {
            const std::uint32_t* c1 = columns[1].data() + start;
            const std::uint32_t* c2 = columns[2].data() + start;
            const std::uint32_t r1 = radix[1], r2 = radix[2];
            count_chunk([&](std::size_t i) { return (c0[i] * r1 + c1[i]) * r2 + c2[i]; });
        } else if constexpr (N == 4) {
            const std::uint32_t* c1 = columns[1].data() + start;
            const std::uint32_t* c2 = columns[2].data() + start;
            const std::uint32_t* c3 = columns[3].data() + start;
            const std::uint32_t r1 = radix[1], r2 = radix[2], r3 = radix[3];
            count_chunk([&](std::size_t i) { return ((c0[i] * r1 + c1[i]) * r2 + c2[i]) * r3 + c3[i]; });
        } else {
            for (std::size_t i = 0; i < m; ++i) index[i] = c0[i];
            for (std::size_t j = 1; j < n_features; ++j) {
                const std::uint32_t* cj = columns[j].data() + start;
                const std::uint32_t rj = static_cast<std::uint32_t>(radices[j]);
                for (std::size_t i = 0; i < m; ++i) index[i] = index[i] * rj + cj[i];
            }
            count_chunk([&](std::size_t i) { return index[i]; });
        }
    }
    return true;
}

template <bool Flag>
bool count_dense_side_any(std::span<const CodeSpan> columns, std::span<const std::uint32_t> label_counts,
                          std::span<const std::uint64_t> radices, std::uint32_t* counts, std::uint8_t* touched,
                          bool check) {
    switch (columns.size()) {
        case 1: return count_dense_side<1, Flag>(columns, label_counts, radices, counts, touched, check);
        case 2: return count_dense_side<2, Flag>(columns, label_counts, radices, counts, touched, check);
        case 3: return count_dense_side<3, Flag>(columns, label_counts, radices, counts, touched, check);
        case 4: return count_dense_side<4, Flag>(columns, label_counts, radices, counts, touched, check);
        default: return count_dense_side<0, Flag>(columns, label_counts, radices, counts, touched, check);
    }
}

// The first out-of-range code in the reported order: feature by feature,
// target codes before non-target codes, rows in order.
Error first_code_above(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                       std::span<const std::uint32_t> label_counts) {
    for (std::size_t j = 0; j < target.size(); ++j) {
        for (int side = 0; side < 2; ++side) {
            for (std::uint32_t code : side == 0 ? target[j] : non_target[j]) {
                if (code > label_counts[j])
                    return value_error(std::string(side == 0 ? "target" : "non_target") + " bin code " + decimal(code) +
                                       " exceeds the label count " + decimal(label_counts[j]) + " of feature " +
                                       decimal(j));
            }
        }
    }
    return value_error("bin code out of range");  // unreachable: a chunk check failed
}

Result<CellCounts> count_dense(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts, std::vector<std::uint64_t> radices,
                               std::uint64_t n_cells, bool check) {
    const std::uint64_t n_rows = target[0].size() + non_target[0].size();
    const bool flag = n_cells > n_rows * FLAGGED_CELLS_PER_ROW;
    const std::size_t pooled = scratch_pool_size();

    DenseCounts dense;
    dense.radices = std::move(radices);
    dense.target = take_scratch(n_cells);
    dense.non_target = take_scratch(n_cells);
    if (flag) dense.touched_blocks = take_touched_blocks((2 * ((n_cells + 15) >> BLOCK_SHIFT) + 15) & ~std::size_t{15});

    bool ok;
    if (flag) {
        std::uint8_t* touched = dense.touched_blocks.data();
        ok = count_dense_side_any<true>(target, label_counts, dense.radices, dense.target.data(), touched, check) &&
             count_dense_side_any<true>(non_target, label_counts, dense.radices, dense.non_target.data(), touched + 1,
                                        check);
    } else {
        ok = count_dense_side_any<false>(target, label_counts, dense.radices, dense.target.data(), nullptr, check) &&
             count_dense_side_any<false>(non_target, label_counts, dense.radices, dense.non_target.data(), nullptr,
                                         check);
    }
    if (!ok) {
        // Leave the pool as if nothing had been taken: the arrays that came
        // from it go back in the reverse order of taking.
        if (pooled >= 2) recycle_scratch(std::move(dense.non_target));
        if (pooled >= 1) recycle_scratch(std::move(dense.target));
        return first_code_above(target, non_target, label_counts);
    }
    return CellCounts(std::move(dense));
}

// Sparse layout, at most 4 features: keys packed into a word, counted in a
// word-keyed map (16-byte slots instead of 48) and moved into ComboKeys once
// per distinct cell. The word map hashes exactly as ComboKeyHash hashes a
// Packed key, so walking it in slot order inserts into the ComboKey map at
// ascending positions: with many distinct cells the copy then streams
// through memory instead of missing the cache on every insert.
struct PackedHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t word) const { return hash_word(word); }
};
using PackedMap = boost::unordered_flat_map<std::uint64_t, CellPair, PackedHash>;

template <int N>
bool count_packed_side(std::span<const CodeSpan> columns, PackedMap& map, std::uint32_t CellPair::*side,
                       std::size_t& bad_row) {
    const std::uint32_t* c[N];
    for (int j = 0; j < N; ++j) c[j] = columns[j].data();
    const std::size_t n_rows = columns[0].size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::uint64_t word = 0;
        std::uint32_t wide = 0;
        for (int j = 0; j < N; ++j) {
            wide |= c[j][r];
            word = (word << 16) | c[j][r];
        }
        if (wide > 0xFFFF) {
            bad_row = r;
            return false;
        }
        ++(map[word].*side);
    }
    return true;
}

bool count_packed_side_any(std::span<const CodeSpan> columns, PackedMap& map, std::uint32_t CellPair::*side,
                           std::size_t& bad_row) {
    switch (columns.size()) {
        case 1: return count_packed_side<1>(columns, map, side, bad_row);
        case 2: return count_packed_side<2>(columns, map, side, bad_row);
        case 3: return count_packed_side<3>(columns, map, side, bad_row);
        default: return count_packed_side<4>(columns, map, side, bad_row);
    }
}

// Initial room of the sparse maps: enough for small counts, not so much that a
// large count with few distinct cells spreads them over a table larger than
// the cache. Growth is geometric beyond it.
constexpr std::size_t SPARSE_INITIAL_KEYS = 4096;

Result<CellCounts> count_sparse(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target) {
    const std::size_t n_features = target.size();
    const std::size_t initial = std::min<std::size_t>(SPARSE_INITIAL_KEYS, target[0].size() + non_target[0].size());
    SparseCounts sparse;
    sparse.n_features = n_features;

    if (n_features <= 4) {
        PackedMap map;
        map.reserve(initial);
        std::size_t bad_row = 0;
        if (!count_packed_side_any(target, map, &CellPair::target, bad_row))
            return combo_key_for(target, bad_row).error();
        if (!count_packed_side_any(non_target, map, &CellPair::non_target, bad_row))
            return combo_key_for(non_target, bad_row).error();
        sparse.cells.reserve(map.size());
        for (const auto& [word, pair] : map) sparse.cells.emplace(ComboKey::packed(word), pair);
        return CellCounts(std::move(sparse));
    }

    sparse.cells.reserve(initial);
    if (n_features <= 8) {
        for (int side = 0; side < 2; ++side) {
            std::span<const CodeSpan> columns = side == 0 ? target : non_target;
            std::uint32_t CellPair::*field = side == 0 ? &CellPair::target : &CellPair::non_target;
            InlineCodes codes;
            codes.n = static_cast<std::uint8_t>(n_features);
            for (std::size_t r = 0; r < columns[0].size(); ++r) {
                for (std::size_t j = 0; j < n_features; ++j) codes.slots[j] = columns[j][r];
                ++(sparse.cells[ComboKey::inline_codes(codes)].*field);
            }
        }
        return CellCounts(std::move(sparse));
    }

    std::vector<std::uint32_t> row_codes(n_features);
    for (int side = 0; side < 2; ++side) {
        std::span<const CodeSpan> columns = side == 0 ? target : non_target;
        std::uint32_t CellPair::*field = side == 0 ? &CellPair::target : &CellPair::non_target;
        for (std::size_t r = 0; r < columns[0].size(); ++r) {
            for (std::size_t j = 0; j < n_features; ++j) row_codes[j] = columns[j][r];
            auto it = sparse.cells.find(HeapCodesView{row_codes});
            if (it == sparse.cells.end()) it = sparse.cells.emplace(ComboKey::heap(row_codes), CellPair{}).first;
            ++(it->second.*field);
        }
    }
    return CellCounts(std::move(sparse));
}

Result<CellCounts> count_cells_throwing(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                        std::span<const std::uint32_t> label_counts, bool check) {
    KELM_RETURN_IF_ERROR(check_count_inputs(target, non_target, label_counts));

    std::vector<std::uint64_t> radices(label_counts.size());
    std::uint64_t n_cells = 1;
    bool overflow = false;
    for (std::size_t j = 0; j < label_counts.size(); ++j) {
        radices[j] = std::uint64_t{label_counts[j]} + 1;
        overflow = overflow || !checked_mul(n_cells, radices[j], n_cells);
    }
    const std::uint64_t n_rows = std::uint64_t{target[0].size()} + non_target[0].size();
    std::uint64_t row_limit = 0;
    if (!checked_mul(n_rows, DENSE_CELLS_PER_ROW, row_limit) || !checked_add(row_limit, DENSE_CELL_SLACK, row_limit))
        row_limit = UINT64_MAX;
    if (!overflow && n_cells <= DENSE_MAX_CELLS && n_cells <= row_limit)
        return count_dense(target, non_target, label_counts, std::move(radices), n_cells, check);
    return count_sparse(target, non_target);
}

}  // namespace

Result<CellCounts> count_cells(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                               std::span<const std::uint32_t> label_counts) {
    return catching_alloc([&] { return count_cells_throwing(target, non_target, label_counts, true); });
}

Result<CellCounts> count_cells_unchecked(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                         std::span<const std::uint32_t> label_counts) {
    return catching_alloc([&] { return count_cells_throwing(target, non_target, label_counts, false); });
}

}  // namespace kelm
