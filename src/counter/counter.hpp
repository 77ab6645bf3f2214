// The combination search: the staged, budgeted search over feature
// combinations of one node and its result. What other folders (and the entry)
// call; the evaluation of one combination is private (counter/candidate_eval.hpp).
//
// Plain C++: touches no Python object. Inputs are read-only for the whole
// search; the parallel waves run through the caller's pool::RunUnlocked, which
// releases the interpreter lock around them. Results, errors and their order
// do not depend on the number of threads.
#pragma once

#include "base/error.hpp"
#include "base/worker_pool.hpp"
#include "corr/corr.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelm::counter {

class ColumnChecks;
class NarrowCodes;

// The per-(repetition, feature) inputs, repetition-major: entry
// rep * n_features + feature. Read-only for the whole search.
struct CodeTables {
    std::span<const CodeSpan> target;
    std::span<const CodeSpan> non_target;
    std::span<const std::uint32_t> label_counts;
    std::uint64_t n_features = 0;
    std::uint64_t n_reps = 0;  // at least 1 whenever a combination is evaluated
    ColumnChecks* checks = nullptr;  // optional
    // Optional, prepared for every evaluated combination. Where a column has
    // a narrow copy, its entries in `target` and `non_target` are not read
    // (they may be empty spans).
    const NarrowCodes* narrow = nullptr;
};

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

// The checks of a search's inputs, in the order they are reported:
// n_features * n_reps (job_count); the target and non-target code lists, then
// label_counts and dim1_scores, against it; the mask (n_mask flags) against
// n_features; pair_corr_min_main within [0, 1]; n_reps >= 1 when there are
// features. ValueError, with the message of the first failing check.
Status check_search_inputs(const CodeTables& tables, const SearchOptions& options, std::size_t n_mask);

// The search over validated inputs (the entry has checked every list length
// against n_features and n_reps, and n_reps >= 1 when there are features).
// `mask` (one flag per feature, nonzero = eligible) becomes the search's
// working mask. Counting and scoring errors come back unchanged, the one of
// the earliest failing combination in enumeration order.
Result<SearchResult> run_search(const CodeTables& tables, std::vector<std::uint8_t> mask,
                                const SearchOptions& options, pool::RunUnlocked unlocked);

}  // namespace kelm::counter
