// Preparing the code columns of one search: the range check of every
// (repetition, feature) column, once per search; the narrow (8 or 16-bit)
// copies the counting reads; and the owned copies of the code arrays that
// parallel waves read. Private to src/counter.
#pragma once

#include "corr/corr.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelm::counter {

// Whether each (repetition, feature) column of a side holds only codes within
// its label count; filled lazily, shared by the threads of one search (each
// column is scanned once instead of once per combination and repetition).
class ColumnChecks {
public:
    explicit ColumnChecks(std::size_t n_columns);
    bool in_range(bool target_side, std::size_t column, CodeSpan codes, std::uint32_t label_count);

private:
    // 0 not checked yet, 1 in range, 2 not; racing threads store equal values.
    std::unique_ptr<std::atomic<std::uint8_t>[]> target_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> non_target_;
};

// Narrow copies of the search's code columns: every (repetition, feature)
// column whose codes are all within its label count on both sides, and whose
// label count fits the search's width, copied once per call into 8-bit or
// 16-bit codes, so that counting reads 1 or 2 bytes per code instead of 4.
// Columns are prepared on the calling thread between waves; evaluations only
// read them. A copied column is the search's own copy of those codes:
// parallel waves keep no 32-bit copy of it, and an evaluation that needs
// 32-bit codes (a sparse layout, or a combination with an uncopied column)
// widens it. Freed with the search.
class NarrowCodes {
public:
    // One width for the whole search, so that combinations never mix widths:
    // 8 bits when every label count up to 65,535 is at most 255, else 16 bits
    // (columns with larger label counts are not copied).
    explicit NarrowCodes(std::span<const std::uint32_t> label_counts);
    // Checks and copies, where they fit, the columns of `features` in every
    // repetition that are not prepared yet. Not thread-safe: no evaluation
    // may run meanwhile.
    void prepare(std::span<const CodeSpan> target, std::span<const CodeSpan> non_target,
                 std::span<const std::uint32_t> label_counts, std::uint64_t n_features, std::uint64_t n_reps,
                 std::span<const std::uint64_t> features);
    // 1 or 2: column i is prepared, in range on both sides and copied with
    // codes of that many bytes; 0 otherwise.
    unsigned width(std::size_t column) const { return columns_[column].width; }
    std::span<const std::uint8_t> codes8(bool target_side, std::size_t column) const {
        return target_side ? columns_[column].target8 : columns_[column].non_target8;
    }
    std::span<const std::uint16_t> codes16(bool target_side, std::size_t column) const {
        return target_side ? columns_[column].target16 : columns_[column].non_target16;
    }
    // Rows of a copied column (width > 0).
    std::size_t rows(bool target_side, std::size_t column) const {
        return width(column) == 1 ? codes8(target_side, column).size() : codes16(target_side, column).size();
    }
    // The codes of a copied column widened back to 32 bits into `out`.
    void widen(bool target_side, std::size_t column, Codes& out) const;

private:
    struct Column {
        bool prepared = false;
        std::uint8_t width = 0;
        std::vector<std::uint8_t> target8, non_target8;
        std::vector<std::uint16_t> target16, non_target16;
    };
    std::vector<Column> columns_;
    unsigned code_bytes_ = 1;
};

// Owned copies of every code array, made once per search before the first
// parallel wave: the workers never read the caller's (Python-owned) series.
class OwnedCodes {
public:
    // Copies one side on first use (later calls change nothing); then the
    // side's spans point into the copies. Columns with a narrow copy in
    // `narrow` (if given) are not copied: their spans are empty.
    void copy_target(std::span<const CodeSpan> from, const NarrowCodes* narrow);
    void copy_non_target(std::span<const CodeSpan> from, const NarrowCodes* narrow);
    std::span<const CodeSpan> target() const { return target_spans_; }
    std::span<const CodeSpan> non_target() const { return non_target_spans_; }

private:
    std::vector<Codes> target_, non_target_;
    std::vector<CodeSpan> target_spans_, non_target_spans_;
    bool target_made_ = false, non_target_made_ = false;
};

}  // namespace kelm::counter
