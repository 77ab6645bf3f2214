// Categorization: what the entries of this folder call.
//
//   Numerical kernel   cont_cater_kernel: weighted-quantile cuts, bin codes and
//                      the correlation table of one numerical feature.
//   Categorical        categorize_cat, then cat_cater_table: large categories,
//                      target-rate bins, the category-to-label mapping, codes
//                      and table.
//   Batch              assemble_cater_batch: the kernel for every (repetition,
//                      feature) job of a node, scores, the median repetition.
//
// Plain C++: no Python objects, no state kept between calls except per-thread
// work arrays. Inputs are only read and must stay alive for the call; errors
// are values (ValueError messages fixed per check). The kernel and the
// categorical core are pure and may run on many threads at once; the batch
// runs its parallel phase through the caller's pool::RunUnlocked.
#pragma once

#include "base/column_view.hpp"
#include "base/error.hpp"
#include "base/worker_pool.hpp"
#include "corr/corr.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelm {

// ---------------------------------------------------------------------------
// Numerical kernel

struct ContCaterData {
    std::vector<double> cuts;
    std::vector<std::string> labels;
    std::optional<std::string> missing_label;
    Codes target_codes;
    Codes non_target_codes;
    CorrTable corr;
};

// Categorizes one numerical feature: weighted-quantile cuts over the usable
// group rows (not null, not NaN), bin codes of the target and non-target rows
// (null and NaN rows get the code labels.size()), and their correlation table.
// Pairs with equal values are ordered by row (stable sort), so the cuts are a
// pure function of the inputs. Without a usable group row (an empty group,
// or every row null or NaN) there are no cuts and one label, and the weights
// are not checked; missing_label is present when any group row was null or
// NaN (or the mask is a bitmap). Inputs are only read and must stay alive for
// the call. Errors are ValueErrors, checked in a fixed order, or the error of
// the correlation table. Pure: safe on many threads at once.
Result<ContCaterData> cont_cater_kernel(const ColValues& group_values, const NullMask& group_null,
                                        std::span<const double> weights, const ColValues& target_values,
                                        const NullMask& target_null, const ColValues& non_target_values,
                                        const NullMask& non_target_null, std::uint32_t n_cat, double smoothing);

// Bin codes of one column: a null or NaN row gets `missing_code`; any other
// row the smallest k with value <= cuts[k], or n_labels - 1 when no cut is at
// or above the value. A byte mask must be as long as the column (the caller
// checks). Branch-free counting when the cuts ascend strictly without a NaN,
// a first-match scan otherwise; both give the same codes. No value is at or
// below a NaN cut.
Codes bin_cont(const ColValues& values, const NullMask& null_mask, std::span<const double> cuts,
               std::uint32_t n_labels, std::uint32_t missing_code);

// ---------------------------------------------------------------------------
// Categorical categorization
//
// Category texts are borrowed views: the caller keeps the texts alive until
// cat_cater_table has returned.

// A column of optional category texts: the distinct entries once, each row
// as an index into them (NULL_ROW for a null row). Equal texts may appear as
// several entries (the caller dedupes cheaply, e.g. by object identity);
// everything downstream merges them by text.
struct CategoryColumn {
    static constexpr std::uint32_t NULL_ROW = 0xFFFFFFFFu;
    std::vector<std::string_view> texts;
    std::vector<std::uint32_t> rows;
};

// Hash of category texts, seeded once per process with a random value so that
// crafted texts cannot be aimed at one bucket. Results never depend on it:
// every order that reaches a result is sorted with a complete tie-break.
struct CategoryHash {
    std::size_t operator()(std::string_view text) const noexcept;
};
using CategoryCodes = boost::unordered_flat_map<std::string_view, std::uint32_t, CategoryHash>;

// Gives each distinct text of a CategoryColumn one entry, from a hash the
// caller already has (one its texts' owner caches, say): equal texts must
// have equal hashes, unequal texts may share one. Texts are borrowed views.
class CategoryTextIndex {
public:
    explicit CategoryTextIndex(CategoryColumn& column) : column_(column) {}
    // The entry of `text`, added to the column's texts when new. Inline: it
    // runs once per row of a column whose rows are distinct objects.
    std::uint32_t find_or_add(std::string_view text, std::size_t hash) {
        const auto next = static_cast<std::uint32_t>(column_.texts.size());
        auto [first, added] = first_of_hash_.try_emplace(hash, next);
        if (!added) {
            if (same_text(column_.texts[first->second], text)) return first->second;
            return find_or_add_colliding(text, next);
        }
        column_.texts.push_back(text);
        return next;
    }

private:
    // Equality of two texts, without a library call for the short ones
    // categories mostly are (two overlapping 8-byte loads).
    static bool same_text(std::string_view a, std::string_view b) {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        if (n < 8 || n > 16) return a == b;
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a.data(), 8);
        std::memcpy(&b0, b.data(), 8);
        std::memcpy(&a1, a.data() + n - 8, 8);
        std::memcpy(&b1, b.data() + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    // A text whose hash an earlier, different text has.
    std::uint32_t find_or_add_colliding(std::string_view text, std::uint32_t next);

    struct PlainHash {
        using is_avalanching = std::true_type;  // the caller's hash is used as it is
        std::size_t operator()(std::size_t hash) const noexcept { return hash; }
    };
    CategoryColumn& column_;
    // The first text of each hash, and the texts whose hash an earlier
    // different text has.
    boost::unordered_flat_map<std::size_t, std::uint32_t, PlainHash> first_of_hash_;
    boost::unordered_flat_map<std::string_view, std::uint32_t, CategoryHash> colliding_;
};

struct CatBins {
    std::vector<std::pair<std::string, std::string>> mapping;  // (category, label), in decision order
    std::string default_label;
    std::optional<std::string> missing_label;
    std::vector<std::string> label_list;  // code order: labels by numeric value, then the missing label
    // What bin_cat needs: the code of every mapped category (keys borrow the
    // group's texts), the code of unknown texts, the code of null rows.
    CategoryCodes code_of;
    std::uint32_t default_code = 0;
    std::uint32_t missing_code = 0;
};

// The result of one categorical categorization, owning all its data.
struct CatCaterData {
    std::vector<std::pair<std::string, std::string>> mapping;
    std::string default_label;
    std::optional<std::string> missing_label;
    Codes target_codes;
    Codes non_target_codes;
    CorrTable corr;
};

// Categorizes the group rows (value, weight, target weight), all three of the
// same length (the caller checks). `n_cat` = 0 with a non-empty group is a
// ValueError; large categories that take every bin leave the remaining
// categories in the last large bin.
Result<CatBins> categorize_cat(const CategoryColumn& group_values, std::span<const double> weights,
                               std::span<const double> target_weights, std::uint32_t n_cat,
                               std::string_view missing_sentinel);

// Completes a categorization: the codes of the target and non-target rows
// (null rows get the missing code, mapped texts their label's position in the
// label list, other texts the default label's) and their correlation table
// with label counts [label list length] and `smoothing`. The categories'
// texts must be alive for the call. Errors are those of compute_corr.
Result<CatCaterData> cat_cater_table(CatBins bins, const CategoryColumn& target, const CategoryColumn& non_target,
                                     double smoothing);

// ---------------------------------------------------------------------------
// Batch categorization of one node
//
// Jobs are indexed repetition-major: job = rep * n_features + feature. The
// caller holds the interpreter lock; the parallel job phase runs inside
// `unlocked`, which releases it around the phase.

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

// Views that a job copies before it reads them: memory the caller does not
// own (a buffer that another thread may write while the lock is released),
// read by this one job only, so that the kernel's passes all see the same
// rows. The job copies them into its thread's work arrays, in cache for the
// kernel, rather than the caller copying every column up front. Per list,
// one flag per job (nonzero: copy first); an empty list copies nothing.
// Values of 8-byte items and byte masks are copied; bitmaps are read as
// they are.
struct JobCopies {
    std::span<const std::uint8_t> group;
    std::span<const std::uint8_t> target;
    std::span<const std::uint8_t> non_target;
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
                                        std::span<const std::span<const double>> weights, std::uint64_t n_features,
                                        std::uint64_t n_reps, std::uint32_t n_cat, double smoothing,
                                        std::string_view score_method, pool::RunUnlocked unlocked,
                                        JobCopies job_copies = {});

// n_features * n_reps, checked for the entries before any work: the product
// must fit a machine word (job_count), and features need at least one
// repetition to select a median from. ValueError otherwise.
Result<std::uint64_t> check_batch_shape(std::uint64_t n_features, std::uint64_t n_reps);

// ValueError "weights must contain n_reps = {} buffers, got {}" unless there
// is one weight array per repetition.
Status check_weight_count(std::uint64_t n_reps, std::size_t n_weights);

}  // namespace kelm
