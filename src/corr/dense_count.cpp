// Dense counting kernels: mixed-radix cell indexes computed a chunk at a time
// (vectorized, with the range check folded in), then one increment per row.
#include "corr/counting.hpp"

#include "base/cpu_features.hpp"

#include <algorithm>

namespace kelm::counting {

namespace {

// Rows per chunk: the index buffer (4 KiB) stays in L1 next to small count
// arrays while the next chunk's codes are prefetched.
constexpr std::size_t CHUNK_ROWS = 1024;
constexpr unsigned BLOCK_SHIFT = 4;  // 16 cells per touched flag

// Fills index[0..m) with the cell indexes of rows start.. of the side and
// returns whether a code exceeded its label count (only when Check). N is
// the number of features for the unrolled forms (1 to 4), 0 for any number.
// Partial indexes of in-range codes stay below W <= 2^20; out-of-range codes
// wrap harmlessly, their chunk is never counted.
// IndexT is std::uint16_t when W <= 2^16 and the codes are narrow: the
// arithmetic then runs on twice as many lanes and needs one widening less.
template <class CodeT, class IndexT, int N, bool Check>
[[gnu::always_inline]] inline bool chunk_indexes(const DenseSide<CodeT>& s, std::size_t start, std::size_t m,
                                                 IndexT* __restrict index) {
    std::uint32_t above = 0;
    const CodeT* __restrict c0 = s.columns[0] + start;
    if constexpr (N == 0) {
        const std::uint32_t l0 = s.label_counts[0];
        for (std::size_t i = 0; i < m; ++i) {
            index[i] = static_cast<IndexT>(c0[i]);
            if constexpr (Check) above |= static_cast<std::uint32_t>(c0[i] > l0);
        }
        for (std::size_t j = 1; j < s.n_features; ++j) {
            const CodeT* __restrict cj = s.columns[j] + start;
            const IndexT rj = static_cast<IndexT>(s.radices[j]);
            const std::uint32_t lj = s.label_counts[j];
            for (std::size_t i = 0; i < m; ++i) {
                index[i] = static_cast<IndexT>(index[i] * rj + cj[i]);
                if constexpr (Check) above |= static_cast<std::uint32_t>(cj[i] > lj);
            }
        }
    } else {
        const CodeT* __restrict c[4] = {c0, c0, c0, c0};
        IndexT r[4] = {1, 1, 1, 1};
        std::uint32_t l[4] = {0, 0, 0, 0};
        for (int j = 0; j < N; ++j) {
            c[j] = s.columns[j] + start;
            r[j] = static_cast<IndexT>(s.radices[j]);
            l[j] = s.label_counts[j];
        }
        for (std::size_t i = 0; i < m; ++i) {
            IndexT x = c[0][i];
            if constexpr (Check) above |= static_cast<std::uint32_t>(c[0][i] > l[0]);
            for (int j = 1; j < N; ++j) {
                x = static_cast<IndexT>(x * r[j] + c[j][i]);
                if constexpr (Check) above |= static_cast<std::uint32_t>(c[j][i] > l[j]);
            }
            index[i] = x;
        }
    }
    return above != 0;
}

template <class CodeT, class IndexT, int N, bool Check, bool Flag>
[[gnu::always_inline]] inline bool dense_side(const DenseSide<CodeT>& s) {
    alignas(64) IndexT index[CHUNK_ROWS];
    std::uint32_t* __restrict counts = s.counts;
    // Rows covered by one cache line of a column: the next chunk is
    // prefetched one line per column at that pace.
    constexpr std::size_t LINE_ROWS = 64 / sizeof(CodeT);
    for (std::size_t start = 0; start < s.n_rows; start += CHUNK_ROWS) {
        const std::size_t m = std::min(CHUNK_ROWS, s.n_rows - start);
        if (chunk_indexes<CodeT, IndexT, N, Check>(s, start, m, index)) return false;
        // The increments are the bound (a load and a store per row); the
        // next chunk's codes are fetched meanwhile, so that the index pass
        // finds them in cache.
        const std::size_t next = start + CHUNK_ROWS;
        std::size_t i = 0;
        for (; i + 16 <= m; i += 16) {
            if (i % LINE_ROWS == 0 && next + i < s.n_rows)
                for (std::size_t j = 0; j < s.n_features; ++j) __builtin_prefetch(s.columns[j] + next + i);
            for (std::size_t k = 0; k < 16; ++k) {
                const std::uint32_t cell = index[i + k];
                ++counts[cell];
                if constexpr (Flag) s.touched[(cell >> BLOCK_SHIFT) * 2] = 1;
            }
        }
        for (; i < m; ++i) {
            const std::uint32_t cell = index[i];
            ++counts[cell];
            if constexpr (Flag) s.touched[(cell >> BLOCK_SHIFT) * 2] = 1;
        }
    }
    return true;
}

template <class CodeT, class IndexT, bool Check, bool Flag>
[[gnu::always_inline]] inline bool dense_side_n(const DenseSide<CodeT>& s) {
    switch (s.n_features) {
        case 1: return dense_side<CodeT, IndexT, 1, Check, Flag>(s);
        case 2: return dense_side<CodeT, IndexT, 2, Check, Flag>(s);
        case 3: return dense_side<CodeT, IndexT, 3, Check, Flag>(s);
        case 4: return dense_side<CodeT, IndexT, 4, Check, Flag>(s);
        default: return dense_side<CodeT, IndexT, 0, Check, Flag>(s);
    }
}

template <class CodeT>
[[gnu::always_inline]] inline bool dense_side_any(const DenseSide<CodeT>& s, bool check) {
    const bool flag = s.touched != nullptr;
    if constexpr (sizeof(CodeT) < 4) {
        // Narrow codes are in range: no check, and small counts index in 16 bits.
        if (s.n_cells <= 0x10000)
            return flag ? dense_side_n<CodeT, std::uint16_t, false, true>(s)
                        : dense_side_n<CodeT, std::uint16_t, false, false>(s);
        return flag ? dense_side_n<CodeT, std::uint32_t, false, true>(s)
                    : dense_side_n<CodeT, std::uint32_t, false, false>(s);
    } else {
        if (check)
            return flag ? dense_side_n<CodeT, std::uint32_t, true, true>(s)
                        : dense_side_n<CodeT, std::uint32_t, true, false>(s);
        return flag ? dense_side_n<CodeT, std::uint32_t, false, true>(s)
                    : dense_side_n<CodeT, std::uint32_t, false, false>(s);
    }
}

// One copy of the kernels per instruction set; the same integer arithmetic,
// so every copy counts the same.
#define KELM_DENSE_KERNELS(SUFFIX, ATTRIBUTES)                                                              \
    ATTRIBUTES bool dense32_##SUFFIX(const DenseSide<std::uint32_t>& s, bool check) {                      \
        return dense_side_any(s, check);                                                                     \
    }                                                                                                        \
    ATTRIBUTES bool dense16_##SUFFIX(const DenseSide<std::uint16_t>& s) { return dense_side_any(s, false); } \
    ATTRIBUTES bool dense8_##SUFFIX(const DenseSide<std::uint8_t>& s) { return dense_side_any(s, false); }

KELM_DENSE_KERNELS(base, )
KELM_DENSE_KERNELS(avx2, __attribute__((target("avx2,bmi,bmi2,popcnt"))))
KELM_DENSE_KERNELS(avx512, __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,bmi,bmi2,popcnt"))))
#undef KELM_DENSE_KERNELS

}  // namespace

bool count_dense_side(const DenseSide<std::uint32_t>& side, bool check) {
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return dense32_avx512(side, check);
        case cpu::Isa::Avx2: return dense32_avx2(side, check);
        default: return dense32_base(side, check);
    }
}

bool count_dense_side(const DenseSide<std::uint16_t>& side) {
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return dense16_avx512(side);
        case cpu::Isa::Avx2: return dense16_avx2(side);
        default: return dense16_base(side);
    }
}

bool count_dense_side(const DenseSide<std::uint8_t>& side) {
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return dense8_avx512(side);
        case cpu::Isa::Avx2: return dense8_avx2(side);
        default: return dense8_base(side);
    }
}

}  // namespace kelm::counting
