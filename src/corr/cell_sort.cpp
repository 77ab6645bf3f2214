// The sparse layout: counting cells by their packed code tuples, with the
// cells coming out in ascending tuple order (no map, no key sort).
//
// A cell's tuple is the concatenation of its codes, feature 0 most
// significant, each in as many bits as the largest code of that feature
// needs; numeric tuple order is then the lexicographic order of the code
// tuples. Keys add one side bit (1 = target) below the tuple. How the keys
// are counted depends on the tuple range R = 2^(tuple bits) and the rows:
//   observed dense  R <= 2^20 and R <= 32 per row: the dense kernels with a
//                   radix of 2^width per feature (cell index = tuple);
//   buckets         R <= 2^26 and R <= 32 per row: keys are spread by their
//                   top bits into buckets of 2^14 tuples, each counted in an
//                   L2-sized array and walked in order;
//   radix sort      otherwise, up to 128-bit keys: least significant digit
//                   first over the digits that vary, then one pass over runs
//                   of equal keys (a comparison sort for a few hundred rows);
//   map             tuples wider than 127 bits: a hash map of code tuples,
//                   its distinct keys sorted.
// The limits are measured crossovers (see the constants).
#include "corr/counting.hpp"

#include "base/cpu_features.hpp"

#include "base/text.hpp"

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

namespace kelm::counting {

namespace {

// ---------------------------------------------------------------------------
// Column scans

[[gnu::always_inline]] inline std::uint32_t max_of_codes(const std::uint32_t* codes, std::size_t n) {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m = codes[i] > m ? codes[i] : m;
    return m;
}

std::uint32_t max_base(const std::uint32_t* c, std::size_t n) { return max_of_codes(c, n); }
__attribute__((target("avx2"))) std::uint32_t max_avx2(const std::uint32_t* c, std::size_t n) {
    return max_of_codes(c, n);
}

// ---------------------------------------------------------------------------
// Key layout

struct KeyLayout {
    std::size_t n_features = 0;
    std::array<unsigned, 64> shift{};  // of feature j's code within the tuple (side bit excluded)
    std::array<std::uint32_t, 64> mask{};
    unsigned tuple_bits = 0;  // sum of the feature widths
};

}  // namespace

std::uint32_t max_code(CodeSpan codes) {
    return cpu::isa() == cpu::Isa::Base ? max_base(codes.data(), codes.size()) : max_avx2(codes.data(), codes.size());
}

namespace {

// The keys (tuple << 1 | side bit) of rows [start, start + m) of a side,
// feature by feature so that the loops vectorize for any number of features.
template <class KeyT>
[[gnu::always_inline]] inline void chunk_keys(const std::uint32_t* const* cols, std::size_t start, std::size_t m,
                                              const KeyLayout& k, unsigned side_bit, KeyT* __restrict keys) {
    for (std::size_t i = 0; i < m; ++i) keys[i] = side_bit;
    for (std::size_t j = 0; j < k.n_features; ++j) {
        // A feature whose codes are all 0 has no bits (and its shift may be
        // the key's full width).
        if (k.mask[j] == 0) continue;
        const std::uint32_t* __restrict cj = cols[j] + start;
        const unsigned sj = k.shift[j] + 1;
        for (std::size_t i = 0; i < m; ++i) keys[i] |= static_cast<KeyT>(cj[i]) << sj;
    }
}

void keys32_base(const std::uint32_t* const* c, std::size_t s, std::size_t m, const KeyLayout& k, unsigned b,
                 std::uint32_t* out) {
    chunk_keys(c, s, m, k, b, out);
}
void keys64_base(const std::uint32_t* const* c, std::size_t s, std::size_t m, const KeyLayout& k, unsigned b,
                 std::uint64_t* out) {
    chunk_keys(c, s, m, k, b, out);
}
__attribute__((target("avx2"))) void keys32_avx2(const std::uint32_t* const* c, std::size_t s, std::size_t m,
                                                 const KeyLayout& k, unsigned b, std::uint32_t* out) {
    chunk_keys(c, s, m, k, b, out);
}
__attribute__((target("avx2"))) void keys64_avx2(const std::uint32_t* const* c, std::size_t s, std::size_t m,
                                                 const KeyLayout& k, unsigned b, std::uint64_t* out) {
    chunk_keys(c, s, m, k, b, out);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2"))) void keys32_avx512(
    const std::uint32_t* const* c, std::size_t s, std::size_t m, const KeyLayout& k, unsigned b, std::uint32_t* out) {
    chunk_keys(c, s, m, k, b, out);
}
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2"))) void keys64_avx512(
    const std::uint32_t* const* c, std::size_t s, std::size_t m, const KeyLayout& k, unsigned b, std::uint64_t* out) {
    chunk_keys(c, s, m, k, b, out);
}

template <class KeyT>
using KeysFn = void (*)(const std::uint32_t* const*, std::size_t, std::size_t, const KeyLayout&, unsigned, KeyT*);

// The copy of chunk_keys for this processor (128-bit keys: the plain one).
template <class KeyT>
KeysFn<KeyT> keys_fn() {
    if constexpr (std::is_same_v<KeyT, std::uint32_t>) {
        switch (cpu::isa()) {
            case cpu::Isa::Avx512: return keys32_avx512;
            case cpu::Isa::Avx2: return keys32_avx2;
            default: return keys32_base;
        }
    } else if constexpr (std::is_same_v<KeyT, std::uint64_t>) {
        switch (cpu::isa()) {
            case cpu::Isa::Avx512: return keys64_avx512;
            case cpu::Isa::Avx2: return keys64_avx2;
            default: return keys64_base;
        }
    } else {
        return [](const std::uint32_t* const* c, std::size_t s, std::size_t m, const KeyLayout& k, unsigned b,
                  KeyT* out) { chunk_keys(c, s, m, k, b, out); };
    }
}

template <class KeyT>
[[gnu::always_inline]] inline void decode_key(KeyT tuple, const KeyLayout& k, std::uint32_t* out) {
    for (std::size_t j = 0; j < k.n_features; ++j) out[j] = static_cast<std::uint32_t>(tuple >> k.shift[j]) & k.mask[j];
}

// Calls f(key) with the full key (tuple << 1 | side) of every row of both
// sides, target rows first; the keys are computed a chunk at a time.
template <class KeyT, class F>
void for_each_key_n(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, const KeyLayout& k,
                    F&& f) {
    constexpr std::size_t CHUNK_ROWS = 1024;
    const KeysFn<KeyT> keys_of = keys_fn<KeyT>();
    alignas(64) KeyT keys[CHUNK_ROWS];
    const std::uint32_t* cols[64];
    for (int side = 0; side < 2; ++side) {
        std::span<const CodeSpan> columns = side == 0 ? target : non_target;
        for (std::size_t j = 0; j < k.n_features; ++j) cols[j] = columns[j].data();
        const std::size_t n_rows = columns[0].size();
        for (std::size_t start = 0; start < n_rows; start += CHUNK_ROWS) {
            const std::size_t m = std::min(CHUNK_ROWS, n_rows - start);
            keys_of(cols, start, m, k, side == 0 ? 1u : 0u, keys);
            for (std::size_t i = 0; i < m; ++i) f(keys[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// Few possible tuples: the dense kernels over the observed code widths

// Tuple ranges up to 2^20 are counted like the dense layout, with radix
// 2^width per feature (the cell index is then the tuple itself), into the
// thread's scratch arrays.
constexpr unsigned OBSERVED_DENSE_MAX_BITS = 20;

void count_observed_dense(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, const KeyLayout& k,
                          CellWriter& out) {
    // With label counts 2^width - 1 every code is in range and the cell
    // index is the tuple; the range fits the dense layout's limits (at most
    // 2^20 cells and 32 per row), so this is a dense count.
    const std::vector<std::uint32_t> widths(k.mask.begin(), k.mask.begin() + static_cast<std::ptrdiff_t>(k.n_features));
    Result<CellCounts> counted = count_cells_unchecked(target, non_target, widths);
    if (!counted.ok()) throw std::bad_alloc();  // the only error of an unchecked count of valid shape
    drain_dense(std::get<DenseCounts>(counted.value()), [&](std::uint32_t cell, CellPair pair) {
        out.add(pair.non_target, pair.target, [&](std::uint32_t* codes) { decode_key(cell, k, codes); });
    });
}

// ---------------------------------------------------------------------------
// Buckets

// One bucket covers 2^14 consecutive tuples: a 128 KiB array of count pairs
// (non-target in the low half, target in the high half of a 64-bit word; a
// side has fewer than 2^32 rows) that stays in L2 while it is counted.
constexpr unsigned CELL_BITS = 14;
constexpr std::size_t BUCKET_CELLS = std::size_t{1} << CELL_BITS;
// At most 2^12 buckets: beyond that the spreading pass writes to more places
// than the write buffers follow, and sorting is cheaper.
constexpr unsigned MAX_BUCKET_BITS = 12;

// Adds one key (tuple << 1 | side) to the pair of its tuple.
[[gnu::always_inline]] inline void bump_pair(std::uint64_t* pairs, std::uint64_t key) {
    pairs[key >> 1] += std::uint64_t{1} << (32 * (key & 1));
}

// Appends the non-empty cells of pairs[0, n_cells) in order, tuples from
// first_tuple on, and leaves the pairs zero. About a third of the cells of a
// many-cell count are empty, which no branch predicts: the non-empty cells
// are listed first without a branch, then written.
template <class KeyT, int N>
void drain_bucket_n(std::uint64_t* pairs, std::size_t n_cells, KeyT first_tuple, const KeyLayout& k, CellWriter& out,
                    std::uint16_t* live) {
    const std::size_t n_features = N > 0 ? static_cast<std::size_t>(N) : k.n_features;
    std::size_t n_live = 0;
    for (std::size_t c = 0; c < n_cells; ++c) {
        live[n_live] = static_cast<std::uint16_t>(c);
        n_live += pairs[c] != 0;
    }
    constexpr std::size_t STEP = 64;
    for (std::size_t i0 = 0; i0 < n_live; i0 += STEP) {
        const std::size_t m = std::min(STEP, n_live - i0);
        out.make_room(m);
        std::uint32_t* nt = out.non_target_slot();
        std::uint32_t* t = out.target_slot();
        std::uint32_t* codes = out.codes_slot(0);
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t c = live[i0 + i];
            const std::uint64_t pair = pairs[c];
            const KeyT tuple = first_tuple + static_cast<KeyT>(c);
            for (std::size_t j = 0; j < n_features; ++j)
                codes[i * n_features + j] = static_cast<std::uint32_t>(tuple >> k.shift[j]) & k.mask[j];
            nt[i] = static_cast<std::uint32_t>(pair);
            t[i] = static_cast<std::uint32_t>(pair >> 32);
        }
        out.commit(m);
    }
    std::memset(pairs, 0, n_cells * sizeof(std::uint64_t));
}

template <class KeyT>
void drain_bucket(std::uint64_t* pairs, std::size_t n_cells, KeyT first_tuple, const KeyLayout& k, CellWriter& out,
                  std::uint16_t* live) {
    switch (k.n_features) {
        case 1: return drain_bucket_n<KeyT, 1>(pairs, n_cells, first_tuple, k, out, live);
        case 2: return drain_bucket_n<KeyT, 2>(pairs, n_cells, first_tuple, k, out, live);
        case 3: return drain_bucket_n<KeyT, 3>(pairs, n_cells, first_tuple, k, out, live);
        case 4: return drain_bucket_n<KeyT, 4>(pairs, n_cells, first_tuple, k, out, live);
        default: return drain_bucket_n<KeyT, 0>(pairs, n_cells, first_tuple, k, out, live);
    }
}

// Tuple ranges of 2^21 to 2^26 (the observed-range dense count covers the
// smaller ones).
template <class KeyT>
void count_by_buckets(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, const KeyLayout& k,
                      CellWriter& out) {
    const unsigned bucket_bits = k.tuple_bits - CELL_BITS;
    const unsigned low_bits = CELL_BITS + 1;  // the cell within the bucket and the side bit
    const std::size_t n_buckets = std::size_t{1} << bucket_bits;
    const std::size_t n_rows = target[0].size() + non_target[0].size();
    // Pass 1: bucket sizes. Pass 2: each key's low 15 bits into its bucket's
    // range. The keys are computed twice rather than kept in a temporary of
    // 4 or 8 bytes per row.
    std::vector<std::size_t> start(n_buckets + 1, 0);
    for_each_key_n<KeyT>(target, non_target, k, [&](KeyT key) { ++start[(key >> low_bits) + 1]; });
    for (std::size_t b = 0; b < n_buckets; ++b) start[b + 1] += start[b];
    std::vector<std::uint16_t> spread(n_rows);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        std::uint16_t* s = spread.data();
        std::size_t* f = fill.data();
        for_each_key_n<KeyT>(target, non_target, k, [&](KeyT key) {
            s[f[key >> low_bits]++] = static_cast<std::uint16_t>(key & ((KeyT{1} << low_bits) - 1));
        });
    }
    std::vector<std::uint64_t> pairs(BUCKET_CELLS);
    std::vector<std::uint16_t> live(BUCKET_CELLS);
    std::uint64_t* p = pairs.data();
    for (std::size_t b = 0; b < n_buckets; ++b) {
        if (start[b] == start[b + 1]) continue;
        for (std::size_t i = start[b]; i < start[b + 1]; ++i) bump_pair(p, spread[i]);
        drain_bucket<KeyT>(p, BUCKET_CELLS, static_cast<KeyT>(b) << CELL_BITS, k, out, live.data());
    }
}

// ---------------------------------------------------------------------------
// Radix sort

constexpr unsigned DIGIT_BITS = 8;

// Counts below this many rows sort their keys by comparison: the digit
// passes' 256-entry histograms would cost more than the keys.
constexpr std::size_t SMALL_COUNT_ROWS = 256;

template <class KeyT>
void count_by_sorting(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, const KeyLayout& k,
                      unsigned key_bits, CellWriter& out) {
    const std::size_t n_rows = target[0].size() + non_target[0].size();
    std::vector<KeyT> keys(n_rows);
    if (n_rows <= SMALL_COUNT_ROWS) {
        KeyT* w = keys.data();
        for_each_key_n<KeyT>(target, non_target, k, [&](KeyT key) { *w++ = key; });
        std::sort(keys.begin(), keys.end());
    } else {
        const unsigned n_digits = (key_bits + DIGIT_BITS - 1) / DIGIT_BITS;
        std::vector<KeyT> other(n_rows);
        std::vector<std::array<std::size_t, 256>> hist(n_digits);
        for (auto& h : hist) h.fill(0);
        {
            KeyT* w = keys.data();
            for_each_key_n<KeyT>(target, non_target, k, [&](KeyT key) {
                *w++ = key;
                for (unsigned d = 0; d < n_digits; ++d) ++hist[d][(key >> (d * DIGIT_BITS)) & 255];
            });
        }
        for (unsigned d = 0; d < n_digits; ++d) {
            std::array<std::size_t, 256>& h = hist[d];
            // A digit that is the same in every key leaves the order as it is.
            if (std::any_of(h.begin(), h.end(), [&](std::size_t c) { return c == n_rows; })) continue;
            std::size_t sum = 0;
            for (std::size_t& c : h) {
                const std::size_t n = c;
                c = sum;
                sum += n;
            }
            const unsigned shift = d * DIGIT_BITS;
            const KeyT* from = keys.data();
            KeyT* to = other.data();
            for (std::size_t i = 0; i < n_rows; ++i) to[h[(from[i] >> shift) & 255]++] = from[i];
            keys.swap(other);
        }
    }
    // Runs of equal tuples: the non-target keys (side bit 0) come first.
    std::size_t i = 0;
    while (i < n_rows) {
        const KeyT tuple = keys[i] >> 1;
        std::uint32_t counts[2] = {0, 0};
        for (; i < n_rows && (keys[i] >> 1) == tuple; ++i) ++counts[keys[i] & 1];
        out.add(counts[0], counts[1], [&](std::uint32_t* codes) { decode_key(tuple, k, codes); });
    }
}

// ---------------------------------------------------------------------------
// Wide keys: a map of code tuples, then its keys sorted.

void count_wide(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, CellWriter& out) {
    const std::size_t n = target.size();
    boost::unordered_flat_map<std::vector<std::uint32_t>, CellPair, boost::hash<std::vector<std::uint32_t>>> cells;
    std::vector<std::uint32_t> row(n);
    for (int side = 0; side < 2; ++side) {
        std::span<const CodeSpan> columns = side == 0 ? target : non_target;
        for (std::size_t r = 0; r < columns[0].size(); ++r) {
            for (std::size_t j = 0; j < n; ++j) row[j] = columns[j][r];
            CellPair& pair = cells[row];
            ++(side == 0 ? pair.target : pair.non_target);
        }
    }
    std::vector<const std::pair<const std::vector<std::uint32_t>, CellPair>*> sorted;
    sorted.reserve(cells.size());
    for (const auto& entry : cells) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted)
        out.add(entry->second.non_target, entry->second.target,
                [&](std::uint32_t* codes) { std::copy(entry->first.begin(), entry->first.end(), codes); });
}

// The 16-bit error of a side known to hold a code above 65,535: the first
// such code of its first row holding one, in feature order.
Error first_wide_code(std::span<const CodeSpan> columns) {
    for (std::size_t r = 0; r < columns[0].size(); ++r)
        for (const CodeSpan& c : columns)
            if (c[r] > 0xFFFF)
                return value_error("bin code " + decimal(c[r]) +
                                   " does not fit into 16 bits; too many categories for kelm_rs");
    return value_error("bin code out of range");  // unreachable: a column maximum passed 65,535
}

// Choice between buckets and sorting: the buckets touch every possible cell
// of the key range once (zeroed and walked) and every row three times
// (sizes, spreading, counting); sorting touches every row once per varying
// digit plus the key pass and the run pass. Measured with 2 and 4 features
// and 10^5 to 8*10^6 rows: buckets are 1.1x to 1.8x faster up to 34 possible
// cells per counted row, sorting 1.8x faster at 42.
constexpr std::uint64_t BUCKET_CELLS_PER_ROW = 32;
// The observed-range dense count walks its cells 16 at a time.
constexpr std::uint64_t OBSERVED_DENSE_CELLS_PER_ROW = 32;

// The form for a key layout of `tuple_bits` bits over n_rows rows.
SparseForm choose_form(std::uint64_t n_rows, unsigned tuple_bits, bool wide) {
    if (wide) return SparseForm::WideMap;
    if (n_rows <= SMALL_COUNT_ROWS) return SparseForm::SmallSort;
    if (tuple_bits <= CELL_BITS + MAX_BUCKET_BITS) {
        const std::uint64_t n_tuples = std::uint64_t{1} << tuple_bits;
        if (tuple_bits <= OBSERVED_DENSE_MAX_BITS && n_tuples <= n_rows * OBSERVED_DENSE_CELLS_PER_ROW)
            return SparseForm::ObservedDense;
        if (n_tuples <= n_rows * BUCKET_CELLS_PER_ROW) return SparseForm::Buckets;
    }
    return SparseForm::RadixSort;
}

template <class KeyT>
void count_keys(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target, const KeyLayout& k,
                SparseForm form, CellWriter& out) {
    switch (form) {
        case SparseForm::ObservedDense: return count_observed_dense(target, non_target, k, out);
        case SparseForm::Buckets: return count_by_buckets<KeyT>(target, non_target, k, out);
        default: return count_by_sorting<KeyT>(target, non_target, k, k.tuple_bits + 1, out);
    }
}

// The largest code of every column of both sides.
struct Maxima {
    std::vector<std::uint32_t> target, non_target;
    Maxima(std::span<const CodeSpan> t, std::span<const CodeSpan> n) : target(t.size()), non_target(n.size()) {
        for (std::size_t j = 0; j < t.size(); ++j) {
            target[j] = max_code(t[j]);
            non_target[j] = max_code(n[j]);
        }
    }
};

// Each feature's field in the tuple, from its largest code; `wide` when the
// tuple and its side bit need more than 128 bits (or there are more than 64
// features).
KeyLayout key_layout(const Maxima& maxima, bool& wide) {
    const std::size_t n_features = maxima.target.size();
    KeyLayout k;
    k.n_features = n_features;
    unsigned tuple_bits = 0;
    wide = n_features > k.shift.size();
    for (std::size_t j = n_features; j-- > 0 && !wide;) {
        const unsigned bits =
            static_cast<unsigned>(std::bit_width(std::max(maxima.target[j], maxima.non_target[j])));
        k.shift[j] = tuple_bits;
        k.mask[j] = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        tuple_bits += bits;
        wide = tuple_bits > 127;  // the side bit needs one more
    }
    k.tuple_bits = tuple_bits;
    return k;
}

std::uint64_t rows_of(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target) {
    return std::uint64_t{target[0].size()} + non_target[0].size();
}

}  // namespace

Result<SortedCells> count_sorted(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target) {
    const std::size_t n_features = target.size();
    const Maxima maxima(target, non_target);
    if (n_features <= 4) {
        // Up to 4 features the layout promises 16-bit codes: the first
        // offending row, target rows first, words the error.
        for (int side = 0; side < 2; ++side) {
            const std::vector<std::uint32_t>& m = side == 0 ? maxima.target : maxima.non_target;
            if (std::all_of(m.begin(), m.end(), [](std::uint32_t c) { return c <= 0xFFFF; })) continue;
            std::span<const CodeSpan> columns = side == 0 ? target : non_target;
            return first_wide_code(columns);
        }
    }
    bool wide = false;
    const KeyLayout k = key_layout(maxima, wide);
    const std::uint64_t n_rows = rows_of(target, non_target);
    const SparseForm form = choose_form(n_rows, k.tuple_bits, wide);
    SortedCells result;
    result.n_features = n_features;
    CellWriter out(result, n_features);
    if (form == SparseForm::WideMap) {
        count_wide(target, non_target, out);
    } else {
        const unsigned key_bits = k.tuple_bits + 1;
        const std::uint64_t possible = k.tuple_bits < 64 ? std::uint64_t{1} << k.tuple_bits : UINT64_MAX;
        out.reserve(static_cast<std::size_t>(std::min(n_rows, possible)));
        if (key_bits <= 32)
            count_keys<std::uint32_t>(target, non_target, k, form, out);
        else if (key_bits <= 64)
            count_keys<std::uint64_t>(target, non_target, k, form, out);
        else
            count_by_sorting<unsigned __int128>(target, non_target, k, key_bits, out);
    }
    out.flush();
    return result;
}

SparseForm sparse_form(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target) {
    bool wide = false;
    const KeyLayout k = key_layout(Maxima(target, non_target), wide);
    return choose_form(rows_of(target, non_target), k.tuple_bits, wide);
}

}  // namespace kelm::counting
