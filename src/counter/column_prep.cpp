// The search's column preparation: range checks once per column, owned copies
// of the code arrays once per search.
#include "counter/column_prep.hpp"

namespace kelm::counter {

ColumnChecks::ColumnChecks(std::size_t n_columns)
    : target_(new std::atomic<std::uint8_t>[n_columns]), non_target_(new std::atomic<std::uint8_t>[n_columns]) {
    for (std::size_t i = 0; i < n_columns; ++i) {
        target_[i].store(0, std::memory_order_relaxed);
        non_target_[i].store(0, std::memory_order_relaxed);
    }
}

bool ColumnChecks::in_range(bool target_side, std::size_t column, CodeSpan codes, std::uint32_t label_count) {
    std::atomic<std::uint8_t>& state = (target_side ? target_ : non_target_)[column];
    std::uint8_t known = state.load(std::memory_order_relaxed);
    if (known == 0) {
        std::uint32_t above = 0;
        for (std::uint32_t code : codes) above |= static_cast<std::uint32_t>(code > label_count);
        known = above == 0 ? 1 : 2;
        state.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

namespace {

void copy_side(std::span<const CodeSpan> from, std::vector<Codes>& to, std::vector<CodeSpan>& spans) {
    to.reserve(from.size());
    spans.reserve(from.size());
    for (CodeSpan codes : from) {
        to.emplace_back(codes.begin(), codes.end());
        spans.emplace_back(to.back());
    }
}

}  // namespace

void OwnedCodes::copy_target(std::span<const CodeSpan> from) {
    if (target_made_) return;
    copy_side(from, target_, target_spans_);
    target_made_ = true;
}

void OwnedCodes::copy_non_target(std::span<const CodeSpan> from) {
    if (non_target_made_) return;
    copy_side(from, non_target_, non_target_spans_);
    non_target_made_ = true;
}

}  // namespace kelm::counter
