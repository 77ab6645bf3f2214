// The combination search: evaluation of feature combinations over all
// repetitions (cell counts, scores, median repetition, concentration) and the
// staged, budgeted search over dimensions.
//
// Plain C++: touches no Python object. The caller provides a hook that runs a
// parallel wave with the interpreter lock released.
#pragma once

#include "corr/corr.hpp"
#include "base/error.hpp"
#include "base/worker_pool.hpp"
#include "trace/trace.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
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

// The per-(repetition, feature) inputs, repetition-major: entry
// rep * n_features + feature. Read-only for the whole search.
struct CodeTables {
    std::span<const CodeSpan> target;
    std::span<const CodeSpan> non_target;
    std::span<const std::uint32_t> label_counts;
    std::uint64_t n_features = 0;
    std::uint64_t n_reps = 0;  // at least 1 whenever a combination is evaluated
    ColumnChecks* checks = nullptr;  // optional
};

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

struct MaskedPair {
    std::uint32_t dim = 0;
    std::vector<std::uint64_t> combo;
    std::uint64_t masked = 0;
    double s_target = 0.0;
    double s_non_target = 0.0;
};

struct SearchOptions {
    std::span<const double> dim1_scores;  // one per feature
    std::uint32_t n_dims = 0;
    std::uint64_t calcs_per_dim = 0;  // 0 = no budget
    double min_improvement = 0.0;
    std::string_view score_method;
    double smoothing = 0.0;
    bool pair_corr_filter = false;
    double pair_corr_min_main = 0.0;
    std::optional<std::uint64_t> pair_corr_max_features;
    bool return_scores = true;
};

struct SearchResult {
    std::vector<std::uint64_t> winner_features;
    std::uint64_t winner_median_rep = 0;
    std::optional<CorrTable> winner_corr;
    double winner_score = 0.0;
    std::vector<double> candidate_scores;
    std::vector<std::uint64_t> candidate_counts;
    std::vector<std::uint8_t> mask_out;
    std::vector<MaskedPair> masked_pairs;
    std::vector<std::uint64_t> skipped_counts;
};

inline constexpr std::size_t WAVE_SIZE = 256;
inline constexpr std::size_t PARALLEL_MIN_WAVE = 64;

// The search over validated inputs. `mask` (one flag per feature, nonzero =
// eligible) becomes the search's working mask.
Result<SearchResult> run_search(const CodeTables& tables, std::vector<std::uint8_t> mask,
                                const SearchOptions& options, pool::RunUnlocked unlocked);

}  // namespace kelm::counter
