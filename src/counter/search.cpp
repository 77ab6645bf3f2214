// The staged combination search: stages by dimension, waves of candidates
// with a budget, the concentration filter and the improvement rule.
#include "counter/candidate_eval.hpp"

#include "base/checked.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"

#include <algorithm>

namespace kelm::counter {

namespace {

using Combination = std::vector<std::uint64_t>;

// Enumerated combinations between two polls of a stage's enumeration.
constexpr std::uint64_t POLL_MASK = 4095;

// Combinations of `dim` pool positions in lexicographic order (the order of
// itertools.combinations over the pool).
class Enumeration {
public:
    // Cursor holds indices into the pool and starts at 0..dim-1, the first combination. When the
    // pool is smaller than dim there is no combination at all, so the enumeration is exhausted
    // from the start. Example with a pool of 3 and dim 2: (0,1), (0,2), (1,2).
    Enumeration(std::span<const std::uint64_t> pool, std::size_t dim) : pool_(pool), cursor_(dim) {
        for (std::size_t i = 0; i < dim; ++i) cursor_[i] = i;
        exhausted_ = pool.size() < dim;
    }
    bool exhausted() const { return exhausted_; }
    // The current combination; then advances.
    Combination next() {
        Combination combination(cursor_.size());
        for (std::size_t i = 0; i < cursor_.size(); ++i) combination[i] = pool_[cursor_[i]];
        advance();
        return combination;
    }

private:
    void advance() {
        const std::size_t dim = cursor_.size();
        const std::size_t n = pool_.size();
        // Finds the rightmost cursor that can still move: position i may reach n - dim + i at
        // most. It bumps that cursor and resets the later ones to consecutive values. Example with
        // n=4, dim=2: (1,3) becomes (2,3); from (2,3) no position can move, so the enumeration
        // ends.
        for (std::size_t i = dim; i-- > 0;) {
            if (cursor_[i] < n - dim + i) {
                ++cursor_[i];
                for (std::size_t j = i + 1; j < dim; ++j) cursor_[j] = cursor_[j - 1] + 1;
                return;
            }
        }
        exhausted_ = true;
    }

    // A view of the stage's pool vector, which must outlive the enumeration.
    std::span<const std::uint64_t> pool_;
    std::vector<std::size_t> cursor_;
    bool exhausted_ = false;
};

// One per wave candidate, written only by the task evaluating it, so parallel tasks share no
// accumulator. The result stays empty until evaluate_one runs.
struct EvalSlot {
    std::optional<Result<CandidateEval>> result;
    trace::SpanAcc acc;
};

void evaluate_one(const CodeTables& tables, const SearchOptions& options, const Combination& combination,
                  EvalSlot& slot) {
    // The evaluation's error or value is stored in the slot rather than returned, so callers
    // inspect every slot after the whole wave has run.
    slot.result.emplace(trace::timed(slot.acc, "rs.counter.eval_combination", [&] {
        return eval_combination(tables, options.smoothing, combination, options.score_method,
                                options.pair_corr_filter, slot.acc);
    }));
}

// Keeps the running search state across stages: the mask that the concentration filter shrinks,
// the best score so far, and whether any multi-feature combination has beaten it.
class Search {
public:
    Search(const CodeTables& tables, NarrowCodes& narrow, std::vector<std::uint8_t> mask,
           const SearchOptions& options, pool::RunUnlocked unlocked)
        : tables_(tables), narrow_(narrow), options_(options), unlocked_(unlocked) {
        result_.mask_out = std::move(mask);
    }

    Result<SearchResult> run() {
        const std::uint64_t n_features = tables_.n_features;
        std::uint64_t first = n_features;
        // The starting winner is the lowest-index feature still set in the mask, scored by its
        // dim-1 score. If no feature is set, the result returns without going through finish().
        for (std::uint64_t f = 0; f < n_features; ++f) {
            if (result_.mask_out[f]) {
                first = f;
                break;
            }
        }
        if (first == n_features) return std::move(result_);

        best_score_ = options_.dim1_scores[first];
        result_.winner_features = {first};
        if (options_.n_dims < 2) return finish();
        // A candidate must beat the best score by this factor. Example: min_improvement 0.05 and a
        // best score of 0.8 mean a candidate needs more than 0.84.
        factor_ = 1.0 + options_.min_improvement;

        // Stages run from dim 2 up to n_dims in order, so features masked in one stage are already
        // missing from the next stage's pool.
        for (std::uint64_t dim = 2; dim <= options_.n_dims; ++dim) {
            if (interrupt::requested()) return interrupt::interrupted();
            KELM_RETURN_IF_ERROR(run_stage(static_cast<std::uint32_t>(dim)));
        }
        return finish();
    }

private:
    Status run_stage(std::uint32_t dim) {
        std::vector<std::uint64_t> pool;
        // When n_features < dim the pool stays empty, yet the stage still records zero counts, so
        // candidate_counts and skipped_counts get one entry per stage.
        if (tables_.n_features >= dim) {
            for (std::uint64_t f = 0; f < tables_.n_features; ++f)
                if (result_.mask_out[f]) pool.push_back(f);
            // For pairs, the pool is cut to the first K unmasked features, which are the lowest
            // indices. Example: 10 unmasked features with K = 4 leave 4 features, giving 6 pairs.
            if (dim == 2 && options_.pair_corr_max_features && pool.size() >= dim) {
                pool.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*options_.pair_corr_max_features,
                                                                             pool.size())));
            }
        }
        std::uint64_t evaluated = 0;
        std::uint64_t skipped = 0;
        if (pool.size() >= dim) {
            Enumeration enumeration(pool, dim);
            const std::uint64_t budget = options_.calcs_per_dim;
            bool last = false;
            std::uint64_t enumerated = 0;
            while (!last) {
                std::vector<Combination> wave;
                for (;;) {
                    // Skipped combinations cost no evaluation, so a stage can
                    // enumerate millions of them between waves.
                    if ((++enumerated & POLL_MASK) == 0 && interrupt::requested()) return interrupt::interrupted();
                    if (enumeration.exhausted()) {
                        last = true;
                        break;
                    }
                    Combination combination = enumeration.next();
                    // The mask can shrink during the stage through decide(), so each combination
                    // is checked against the current mask. Combinations with a masked feature
                    // count as skipped and use none of the budget.
                    if (std::any_of(combination.begin(), combination.end(),
                                    [&](std::uint64_t f) { return !result_.mask_out[f]; })) {
                        ++skipped;
                        continue;
                    }
                    // A budget of 0 means no limit.
                    if (budget != 0 && evaluated + wave.size() > budget) {
                        last = true;
                        break;
                    }
                    wave.push_back(std::move(combination));
                    // A full wave leaves `last` false, so enumeration resumes after this wave is
                    // evaluated.
                    if (wave.size() == WAVE_SIZE) break;
                }
                // A wave is empty only when the enumeration or the budget ended before any new
                // candidate was added.
                if (wave.empty()) break;
                if (interrupt::requested()) return interrupt::interrupted();
                KELM_RETURN_IF_ERROR(run_wave(dim, wave));
                // A wave counts as evaluated only once it ran without error, because an error
                // returns before this line.
                evaluated += wave.size();
            }
        }
        result_.candidate_counts.push_back(evaluated);
        result_.skipped_counts.push_back(skipped);
        return {};
    }

    Status run_wave(std::uint32_t dim, const std::vector<Combination>& wave) {
        // Narrow columns are prepared on this thread before any evaluation starts, since
        // evaluations then only read them.
        prepare_narrow(wave);
        std::vector<EvalSlot> slots(wave.size());
        trace::SpanAcc wave_acc;
        const bool parallel = wave.size() >= PARALLEL_MIN_WAVE;
        if (!parallel) {
            for (std::size_t i = 0; i < wave.size(); ++i) {
                // The first candidate always runs, and later ones check for an interrupt before
                // starting. The first failing candidate ends the wave with its error.
                if (i > 0 && interrupt::requested()) return interrupt::interrupted();
                evaluate_one(tables_, options_, wave[i], slots[i]);
                if (!slots[i].result->ok()) return std::move(slots[i].result->error());
                wave_acc.merge(slots[i].acc);
            }
        } else {
            make_owned_codes();
            // A copy of the tables that points at the owned code buffers, which the parallel tasks
            // read instead of the caller's.
            CodeTables owned = tables_;
            owned.target = owned_.target();
            owned.non_target = owned_.non_target();
            auto task = [&](std::size_t i) { evaluate_one(owned, options_, wave[i], slots[i]); };
            Status ran;
            // `ran` is written inside the phase, which runs through unlocked_. Evaluation errors
            // are not reported here; they sit in the slots and are checked below in wave order.
            auto phase = [&] { ran = pool::parallel_for(wave.size(), task); };
            unlocked_(phase);
            KELM_RETURN_IF_ERROR(ran);
            for (EvalSlot& slot : slots) {
                wave_acc.merge(slot.acc);
                if (!slot.result->ok()) return std::move(slot.result->error());
            }
        }
        // Counts waves: the clock starts after the slots were walked.
        trace::Scope(parallel ? "rs.counter.wave_parallel" : "rs.counter.wave_sequential").finish();
        if (trace::trace_enabled()) trace::publish(std::move(wave_acc));
        // The mask changes made by decide() only affect later enumeration: every candidate already
        // in this wave was evaluated and is judged, even if an earlier candidate in the same wave
        // masked one of its features.
        return decide(dim, wave, slots);
    }

    // Narrow copies of the columns the wave reads, made on the calling thread
    // before its evaluations start.
    void prepare_narrow(const std::vector<Combination>& wave) {
        // The union of the wave's features, sorted without duplicates. Example: the wave
        // {(1,3),(1,4)} gives {1,3,4}.
        std::vector<std::uint64_t> features;
        for (const Combination& combination : wave) features.insert(features.end(), combination.begin(), combination.end());
        std::sort(features.begin(), features.end());
        features.erase(std::unique(features.begin(), features.end()), features.end());
        narrow_.prepare(tables_.target, tables_.non_target, tables_.label_counts, tables_.n_features, tables_.n_reps,
                        features);
    }

    // The copies are made at the first parallel wave; every parallel wave
    // records the two copy scopes (later ones carry next to no time). Every
    // column is checked and copied narrow where it fits first (later waves
    // read any feature); only the others are copied at 32 bits.
    void make_owned_codes() {
        trace::Scope target_scope("rs.counter.clone_codes");
        // The first call prepares every feature, so all_narrow_prepared_ skips that work on later
        // parallel waves.
        if (!all_narrow_prepared_) {
            std::vector<std::uint64_t> all(static_cast<std::size_t>(tables_.n_features));
            for (std::size_t f = 0; f < all.size(); ++f) all[f] = f;
            narrow_.prepare(tables_.target, tables_.non_target, tables_.label_counts, tables_.n_features,
                            tables_.n_reps, all);
            all_narrow_prepared_ = true;
        }
        owned_.copy_target(tables_.target, &narrow_);
        target_scope.finish();
        trace::Scope non_target_scope("rs.counter.clone_codes");
        owned_.copy_non_target(tables_.non_target, &narrow_);
        non_target_scope.finish();
    }

    Status decide(std::uint32_t dim, const std::vector<Combination>& wave, std::vector<EvalSlot>& slots) {
        for (std::size_t i = 0; i < wave.size(); ++i) {
            // Only reached after every slot was checked as ok in run_wave, so value() is not
            // called on an error.
            const CandidateEval& eval = slots[i].result->value();
            const Combination& combination = wave[i];
            // With return_scores, scores are recorded before the concentration filter, so they
            // include candidates that end up masked.
            if (options_.return_scores) result_.candidate_scores.push_back(eval.median_score);
            if (options_.pair_corr_filter) {
                if (!eval.concentration) return value_error("concentration values missing for candidate");
                const std::vector<Residuals>& residuals = *eval.concentration;
                const double threshold = options_.pair_corr_min_main;
                bool concentrated = false;
                for (const Residuals& r : residuals) {
                    // A candidate is concentrated if any residual pair has both 1 - first and 1 -
                    // second above the threshold. Example: threshold 0.9 and residuals (0.05,
                    // 0.08) give 0.95 and 0.92, so the candidate is concentrated.
                    if (1.0 - r.first > threshold && 1.0 - r.second > threshold) {
                        concentrated = true;
                        break;
                    }
                }
                if (concentrated) {
                    // Pools are ascending and enumeration keeps their order, so the last element
                    // is the combination's highest feature index. A concentrated candidate masks
                    // that feature and can never win.
                    const std::uint64_t weakest = combination.back();
                    result_.mask_out[weakest] = 0;
                    result_.masked_pairs.push_back(
                        MaskedPair{dim, combination, weakest, residuals.back().first, residuals.back().second});
                    continue;
                }
            }
            // The comparison is strict and uses the updated best score, so each later winner,
            // including one in the same wave, must beat the previous winner by the factor.
            if (eval.median_score > factor_ * best_score_) {
                result_.winner_features = combination;
                result_.winner_median_rep = eval.median_rep;
                best_score_ = eval.median_score;
                combination_won_ = true;
            }
        }
        return {};
    }

    Result<SearchResult> finish() {
        if (combination_won_) {
            std::vector<CodeSpan> target;
            std::vector<CodeSpan> non_target;
            std::vector<std::uint32_t> label_counts;
            for (std::uint64_t f : result_.winner_features) {
                // Codes are laid out rep-major. Example: with n_features 10, rep 2 and feature 3,
                // the index is 2*10 + 3 = 23.
                const auto i = static_cast<std::size_t>(result_.winner_median_rep * tables_.n_features + f);
                target.push_back(tables_.target[i]);
                non_target.push_back(tables_.non_target[i]);
                label_counts.push_back(tables_.label_counts[i]);
            }
            trace::Scope scope("rs.compute_corr.winner_rebuild");  // recorded only when the table was built
            auto table = compute_corr(target, non_target, label_counts, options_.smoothing);
            if (!table.ok()) return std::move(table.error());
            scope.finish();
            result_.winner_corr = std::move(table.value());
        } else {
            // With no multi-feature winner, no correlation table is built, and winner_score stays
            // the starting feature's dim-1 score.
            result_.winner_median_rep = 0;
        }
        result_.winner_score = best_score_;
        return std::move(result_);
    }

    const CodeTables& tables_;
    NarrowCodes& narrow_;  // tables_.narrow, writable between waves
    const SearchOptions& options_;
    pool::RunUnlocked unlocked_;
    SearchResult result_;
    OwnedCodes owned_;
    // Set once make_owned_codes has prepared narrow copies of all features.
    bool all_narrow_prepared_ = false;
    double best_score_ = 0.0;
    double factor_ = 1.0;
    bool combination_won_ = false;
};

}  // namespace

Status check_search_inputs(const CodeTables& tables, const SearchOptions& options, std::size_t n_mask) {
    const std::uint64_t n_features = tables.n_features;
    // An error from job_count is passed through unchanged.
    Result<std::uint64_t> counted = job_count(n_features, tables.n_reps);
    if (!counted.ok()) return std::move(counted.error());
    const std::uint64_t n_jobs = counted.value();
    if (tables.target.size() != n_jobs || tables.non_target.size() != n_jobs)
        return value_error("target_codes and non_target_codes must contain n_features * n_reps = " + decimal(n_jobs) +
                           " entries");
    if (tables.label_counts.size() != n_jobs || options.dim1_scores.size() != n_features)
        return value_error("label_counts must contain one entry per (rep, feature) and dim1_scores one per feature");
    if (n_mask != n_features)
        return value_error("feature_mask must contain one entry per feature (" + decimal(n_features) +
                           " expected, got " + decimal(n_mask) + ")");
    // Written as a negated range test, so a NaN value is rejected as well.
    if (!(options.pair_corr_min_main >= 0.0 && options.pair_corr_min_main <= 1.0))
        return value_error("pair_corr_min_main must lie in [0, 1]");
    // With zero features, zero reps is allowed, and empty tables pass every check above.
    if (tables.n_reps == 0 && n_features > 0)
        return value_error("n_reps must be at least 1 when there are features (n_features = " + decimal(n_features) +
                           ")");
    return {};
}

Result<SearchResult> run_search(const CodeTables& tables, std::vector<std::uint8_t> mask,
                                const SearchOptions& options, pool::RunUnlocked unlocked) {
    // The column checks and narrow copies belong to this one run. The search reads them through a
    // copy of the tables, and they outlive it because run() finishes before this function returns.
    ColumnChecks checks(tables.label_counts.size());
    NarrowCodes narrow(tables.label_counts);
    CodeTables checked = tables;
    checked.checks = &checks;
    checked.narrow = &narrow;
    return Search(checked, narrow, std::move(mask), options, unlocked).run();
}

}  // namespace kelm::counter
