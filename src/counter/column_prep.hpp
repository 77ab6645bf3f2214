// Preparing the code columns of one search: the range check of every
// (repetition, feature) column, once per search, and the owned copies of the
// code arrays that parallel waves read. Private to src/counter.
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

// Owned copies of every code array, made once per search before the first
// parallel wave: the workers never read the caller's (Python-owned) series.
class OwnedCodes {
public:
    // Copies one side on first use (later calls change nothing); then the
    // side's spans point into the copies.
    void copy_target(std::span<const CodeSpan> from);
    void copy_non_target(std::span<const CodeSpan> from);
    std::span<const CodeSpan> target() const { return target_spans_; }
    std::span<const CodeSpan> non_target() const { return non_target_spans_; }

private:
    std::vector<Codes> target_, non_target_;
    std::vector<CodeSpan> target_spans_, non_target_spans_;
    bool target_made_ = false, non_target_made_ = false;
};

}  // namespace kelm::counter
