// Walking a dense count's non-empty cells and clearing them on the way
// (private to src/corr; drain_cells in corr/corr.hpp is the way in).
#pragma once

#include "corr/cell_counts.hpp"
#include "corr/scratch_pool.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace kelm {

namespace detail {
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

}  // namespace kelm
