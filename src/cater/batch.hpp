// Batch categorization of one node: the numerical kernel for every
// (repetition, feature) job, scoring, and the median repetition per feature.
//
// Plain C++ (no Python). Jobs are indexed repetition-major:
// job = rep * n_features + feature. The caller holds the interpreter lock;
// the parallel job phase runs inside `unlocked`, which the entry supplies to
// release the lock around it.
#pragma once

#include "cater/cont_kernel.hpp"
#include "base/error.hpp"
#include "base/worker_pool.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// Everything CaterBatchResult exposes. Per-job lists have n_jobs entries in
// job order, per-feature lists n_features entries.
struct CaterBatch {
    std::vector<std::uint64_t> median_rep;
    std::vector<double> median_score;
    std::vector<std::vector<double>> cuts;
    std::vector<std::vector<std::string>> labels;
    std::vector<std::optional<std::string>> missing;
    std::vector<std::vector<double>> all_cuts;
    std::vector<std::vector<std::string>> all_labels;
    std::vector<std::optional<std::string>> all_missing;
    std::vector<double> scores;
    std::vector<std::uint32_t> label_counts;
    std::vector<Codes> target_codes;
    std::vector<Codes> non_target_codes;
    std::vector<CorrTable> corrs;
};

// From this many jobs on, the jobs run on the worker pool.
inline constexpr std::uint64_t PARALLEL_MIN_JOBS = 64;

// Preconditions (checked by the entries): each view list has
// n_features * n_reps entries (no overflow), `weights` has n_reps arrays,
// and n_reps >= 1 whenever n_features >= 1. The views' storage outlives the
// call. Kernel and scoring errors come back unchanged; for kernel errors the
// one of the lowest job index.
Result<CaterBatch> assemble_cater_batch(std::span<const ColumnView> group, std::span<const ColumnView> target,
                                        std::span<const ColumnView> non_target,
                                        std::vector<std::vector<double>> weights, std::uint64_t n_features,
                                        std::uint64_t n_reps, std::uint32_t n_cat, double smoothing,
                                        std::string_view score_method, pool::RunUnlocked unlocked);

// n_features * n_reps, checked for the entries before any work: the product
// must fit a machine word (job_count), and features need at least one
// repetition to select a median from. ValueError otherwise.
Result<std::uint64_t> check_batch_shape(std::uint64_t n_features, std::uint64_t n_reps);

// ValueError "weights must contain n_reps = {} buffers, got {}" unless there
// is one weight array per repetition.
Status check_weight_count(std::uint64_t n_reps, std::size_t n_weights);

}  // namespace kelm
