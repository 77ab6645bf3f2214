// Joint cell counting: the layout rule, its errors, the dense layout over the
// per-thread scratch pool of count arrays (kernels in dense_count.cpp); the
// sparse layout is cell_sort.cpp.
#include "corr/corr.hpp"
#include "corr/counting.hpp"
#include "corr/scratch_pool.hpp"

#include "base/checked.hpp"
#include "base/text.hpp"
#include "base/thread_cache.hpp"

#include <algorithm>
#include <type_traits>

namespace kelm {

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

std::optional<std::uint64_t> dense_cell_count(std::span<const std::uint32_t> label_counts, std::uint64_t n_rows) {
    std::uint64_t n_cells = 1;
    for (std::uint32_t count : label_counts)
        if (!checked_mul(n_cells, std::uint64_t{count} + 1, n_cells)) return std::nullopt;
    std::uint64_t row_limit = 0;
    if (!checked_mul(n_rows, DENSE_CELLS_PER_ROW, row_limit) || !checked_add(row_limit, DENSE_CELL_SLACK, row_limit))
        row_limit = UINT64_MAX;
    if (n_cells <= DENSE_MAX_CELLS && n_cells <= row_limit) return n_cells;
    return std::nullopt;
}

namespace {

constexpr unsigned BLOCK_SHIFT = 4;  // 16 cells per touched flag
// Touched-block flags are kept when the arrays hold more than this many cells
// per counted row. Below it, setting a flag per row costs more than walking
// every block saves (measured break-even: about 32 cells per row).
constexpr std::uint64_t FLAGGED_CELLS_PER_ROW = 32;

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

// The dense count of columns of CodeT codes (narrower types are in range by
// construction and never checked). On a range error the pool is left as if
// nothing had been taken and the ordered scan words the error.
template <class CodeT>
Result<CellCounts> count_dense(std::span<const std::span<const CodeT>> target,
                               std::span<const std::span<const CodeT>> non_target,
                               std::span<const std::uint32_t> label_counts, std::uint64_t n_cells, bool check) {
    const std::size_t n_features = label_counts.size();
    const std::uint64_t n_rows = std::uint64_t{target[0].size()} + non_target[0].size();
    const bool flag = n_cells > n_rows * FLAGGED_CELLS_PER_ROW;
    const std::size_t pooled = scratch_pool_size();

    DenseCounts dense;
    dense.radices.resize(n_features);
    std::vector<std::uint32_t> radices32(n_features);
    for (std::size_t j = 0; j < n_features; ++j) {
        dense.radices[j] = std::uint64_t{label_counts[j]} + 1;
        radices32[j] = static_cast<std::uint32_t>(dense.radices[j]);  // W <= 2^20
    }
    dense.target = take_scratch(n_cells);
    dense.non_target = take_scratch(n_cells);
    if (flag) dense.touched_blocks = take_touched_blocks((2 * ((n_cells + 15) >> BLOCK_SHIFT) + 15) & ~std::size_t{15});

    std::vector<const CodeT*> columns(n_features);
    auto side_job = [&](std::span<const std::span<const CodeT>> side, std::uint32_t* counts, std::size_t flag_offset) {
        for (std::size_t j = 0; j < n_features; ++j) columns[j] = side[j].data();
        counting::DenseSide<CodeT> job;
        job.columns = columns.data();
        job.n_features = n_features;
        job.n_rows = side[0].size();
        job.label_counts = label_counts.data();
        job.radices = radices32.data();
        job.n_cells = n_cells;
        job.counts = counts;
        job.touched = flag ? dense.touched_blocks.data() + flag_offset : nullptr;
        if constexpr (std::is_same_v<CodeT, std::uint32_t>) return counting::count_dense_side(job, check);
        else return counting::count_dense_side(job);
    };
    const bool ok = side_job(target, dense.target.data(), 0) && side_job(non_target, dense.non_target.data(), 1);
    if (!ok) {
        // Only 32-bit columns are checked. The arrays that came from the pool
        // go back in the reverse order of taking.
        if (pooled >= 2) recycle_scratch(std::move(dense.non_target));
        if (pooled >= 1) recycle_scratch(std::move(dense.target));
        if constexpr (std::is_same_v<CodeT, std::uint32_t>) return first_code_above(target, non_target, label_counts);
        else return value_error("bin code out of range");  // unreachable
    }
    return CellCounts(std::move(dense));
}

Result<CellCounts> count_cells_throwing(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                                        std::span<const std::uint32_t> label_counts, bool check) {
    KELM_RETURN_IF_ERROR(check_count_inputs(target, non_target, label_counts));
    const std::uint64_t n_rows = std::uint64_t{target[0].size()} + non_target[0].size();
    if (auto n_cells = dense_cell_count(label_counts, n_rows))
        return count_dense<std::uint32_t>(target, non_target, label_counts, *n_cells, check);
    Result<SortedCells> sorted = counting::count_sorted(target, non_target);
    if (!sorted.ok()) return std::move(sorted.error());
    return CellCounts(std::move(sorted.value()));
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

template <class CodeT>
Result<DenseCounts> count_dense_narrow(std::span<const std::span<const CodeT>> target,
                                       std::span<const std::span<const CodeT>> non_target,
                                       std::span<const std::uint32_t> label_counts, std::uint64_t n_cells) {
    return catching_alloc([&]() -> Result<DenseCounts> {
        Result<CellCounts> counted = count_dense<CodeT>(target, non_target, label_counts, n_cells, false);
        if (!counted.ok()) return std::move(counted.error());
        return std::get<DenseCounts>(std::move(counted.value()));
    });
}

template Result<DenseCounts> count_dense_narrow<std::uint8_t>(std::span<const std::span<const std::uint8_t>>,
                                                              std::span<const std::span<const std::uint8_t>>,
                                                              std::span<const std::uint32_t>, std::uint64_t);
template Result<DenseCounts> count_dense_narrow<std::uint16_t>(std::span<const std::span<const std::uint16_t>>,
                                                               std::span<const std::span<const std::uint16_t>>,
                                                               std::span<const std::uint32_t>, std::uint64_t);

}  // namespace kelm
