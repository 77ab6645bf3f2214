// The search's column preparation: range checks once per column, narrow
// copies, owned copies of the code arrays once per search.
#include "counter/column_prep.hpp"

#include "base/cpu_features.hpp"

namespace kelm::counter {

// The constructor allocates one atomic state per column for each side and stores 0 ("not checked
// yet") into every one, so that the first in_range call on any column takes the scanning branch.
ColumnChecks::ColumnChecks(std::size_t n_columns)
    : target_(new std::atomic<std::uint8_t>[n_columns]), non_target_(new std::atomic<std::uint8_t>[n_columns]) {
    for (std::size_t i = 0; i < n_columns; ++i) {
        target_[i].store(0, std::memory_order_relaxed);
        non_target_[i].store(0, std::memory_order_relaxed);
    }
}

// The first call for a column scans it and records the outcome, and every later call only reads
// the stored state. Relaxed ordering is enough here: the outcome depends only on the read-only
// codes, so threads that race on an unchecked column compute and store the same value.
bool ColumnChecks::in_range(bool target_side, std::size_t column, CodeSpan codes, std::uint32_t label_count) {
    std::atomic<std::uint8_t>& state = (target_side ? target_ : non_target_)[column];
    std::uint8_t known = state.load(std::memory_order_relaxed);
    if (known == 0) {
        std::uint32_t above = 0;
        // A code equal to label_count still passes, because only code > label_count sets the flag.
        // For example, with label_count 3 the codes {0, 2, 4} set `above` to 1, so state 2 is
        // stored and the call returns false.
        for (std::uint32_t code : codes) above |= static_cast<std::uint32_t>(code > label_count);
        known = above == 0 ? 1 : 2;
        state.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

namespace {

// Copies `codes` narrowed into `out` (resized to fit) and returns whether
// every code was at most `label_count`. One branch-free pass, so that it
// vectorizes; the copy of a column that fails the check is discarded.
template <class CodeT>
[[gnu::always_inline]] inline bool narrow_into(CodeSpan codes, std::uint32_t label_count, CodeT* out) {
    std::uint32_t above = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        above |= static_cast<std::uint32_t>(codes[i] > label_count);
        // The cast keeps only the low bytes of a code. prepare calls this only when label_count
        // fits CodeT, so every code that passes the check is copied exactly.
        out[i] = static_cast<CodeT>(codes[i]);
    }
    return above == 0;
}

template <class CodeT>
bool narrow_base(CodeSpan codes, std::uint32_t label_count, CodeT* out) {
    return narrow_into(codes, label_count, out);
}

template <class CodeT>
__attribute__((target("avx2"))) bool narrow_avx2(CodeSpan codes, std::uint32_t label_count, CodeT* out) {
    return narrow_into(codes, label_count, out);
}

template <class CodeT>
bool narrow_column(CodeSpan codes, std::uint32_t label_count, std::vector<CodeT>& out) {
    // Resizing first makes `out.data()` valid for all codes.size() writes done through the raw
    // pointer.
    out.resize(codes.size());
    return cpu::has_avx2() ? narrow_avx2(codes, label_count, out.data()) : narrow_base(codes, label_count, out.data());
}

}  // namespace

// code_bytes_ starts at 1, and any label count in (255, 65535] switches the whole search to 2. For
// example, counts {10, 300, 70000} give 2 bytes: 300 switches it, and 70000 is ignored because
// that column is never copied.
NarrowCodes::NarrowCodes(std::span<const std::uint32_t> label_counts) : columns_(label_counts.size()) {
    for (std::uint32_t count : label_counts)
        if (count > 0xFF && count <= 0xFFFF) code_bytes_ = 2;
}

void NarrowCodes::prepare(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                          std::span<const std::uint32_t> label_counts, std::uint64_t n_features, std::uint64_t n_reps,
                          std::span<const std::uint64_t> features) {
    for (std::uint64_t rep = 0; rep < n_reps; ++rep) {
        for (std::uint64_t feature : features) {
            const auto i = static_cast<std::size_t>(rep * n_features + feature);
            Column& column = columns_[i];
            // Columns marked by an earlier prepare call are skipped, so overlapping feature lists
            // across waves check and copy each column only once.
            if (column.prepared) continue;
            column.prepared = true;
            const std::uint32_t label_count = label_counts[i];
            bool fits = false;
            if (code_bytes_ == 1 && label_count <= 0xFF) {
                // With &&, the non-target side is neither checked nor copied once the target side
                // fails.
                fits = narrow_column(target[i], label_count, column.target8) &&
                       narrow_column(non_target[i], label_count, column.non_target8);
                if (fits) column.width = 1;
            } else if (code_bytes_ == 2 && label_count <= 0xFFFF) {
                fits = narrow_column(target[i], label_count, column.target16) &&
                       narrow_column(non_target[i], label_count, column.non_target16);
                if (fits) column.width = 2;
            }
            // Resetting frees any partial copy and sets width 0, but keeps prepared true so the
            // column is not retried.
            if (!fits) column = Column{true, 0, {}, {}, {}, {}};  // counted from the 32-bit codes, checked
        }
    }
}

// Only meaningful for a copied column: width 1 reads the 8-bit copy, and any other width reads the
// 16-bit copy.
void NarrowCodes::widen(bool target_side, std::size_t column, Codes& out) const {
    if (columns_[column].width == 1) {
        const auto codes = codes8(target_side, column);
        out.assign(codes.begin(), codes.end());
    } else {
        const auto codes = codes16(target_side, column);
        out.assign(codes.begin(), codes.end());
    }
}

namespace {

void copy_side(std::span<const CodeSpan> from, const NarrowCodes* narrow, std::vector<Codes>& to,
               std::vector<CodeSpan>& spans) {
    // Reserving keeps `to` from reallocating while the spans taken from each new entry are
    // collected.
    to.reserve(from.size());
    spans.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        // A column with a narrow copy gets an empty owned vector, so its span is empty and no
        // 32-bit copy is kept.
        if (narrow != nullptr && narrow->width(i) != 0)
            to.emplace_back();
        else
            to.emplace_back(from[i].begin(), from[i].end());
        spans.emplace_back(to.back());
    }
}

}  // namespace

void OwnedCodes::copy_target(std::span<const CodeSpan> from, const NarrowCodes* narrow) {
    // The flag makes later calls no-ops, so spans already handed out keep pointing at the same
    // copies.
    if (target_made_) return;
    copy_side(from, narrow, target_, target_spans_);
    target_made_ = true;
}

void OwnedCodes::copy_non_target(std::span<const CodeSpan> from, const NarrowCodes* narrow) {
    if (non_target_made_) return;
    copy_side(from, narrow, non_target_, non_target_spans_);
    non_target_made_ = true;
}

}  // namespace kelm::counter
