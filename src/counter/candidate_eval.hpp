// Evaluation of one feature combination over all repetitions: counts,
// scores, the median repetition and the concentration values. Private to
// src/counter (and reachable from the test hooks).
//
// Plain C++; runs on worker threads. Each call writes only its own outputs
// and its own SpanAcc.
#pragma once

#include "counter/column_prep.hpp"
#include "counter/counter.hpp"
#include "trace/trace.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::counter {

// (target residual, non-target residual) of one position of a combination.
using Residuals = std::pair<double, double>;

struct CandidateEval {
    std::optional<std::vector<Residuals>> concentration;  // only with the filter on
    double median_score = 0.0;
    std::uint64_t median_rep = 0;
};

// The non-empty cells of one repetition of a combination, in ascending cell
// order, with their code tuples (codes: n_cells * n_positions, row-major).
// Code tuples are kept instead of 32-bit cell indexes so that combinations
// whose radix product does not fit 32 bits still decode right.
struct CombCounts {
    std::vector<std::uint32_t> codes;
    std::vector<CellPair> cells;
    std::vector<std::uint64_t> radices;
    double total_target = 0.0;
    double total_non_target = 0.0;
};

// Counts and scores `combination` (ascending feature indices) in every
// repetition and picks the median repetition; with the filter on, also the
// residual pair of every position from the median repetition's cells.
// Errors of counting and scoring come back unchanged.
Result<CandidateEval> eval_combination(const CodeTables& tables, double smoothing,
                                       std::span<const std::uint64_t> combination, std::string_view score_method,
                                       bool pair_corr_filter, trace::SpanAcc& acc);

// One residual pair per position (cannot fail).
std::vector<Residuals> concentration_from_counts(const CombCounts& counts);

}  // namespace kelm::counter
