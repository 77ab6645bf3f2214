#include "cater/cater.hpp"

#include "cater/group_order.hpp"

#include "base/checked.hpp"
#include "base/interrupt.hpp"
#include "base/thread_cache.hpp"
#include "score/score.hpp"
#include "trace/trace.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

namespace kelm {
namespace {

// One job's outcome, written only by the thread that ran the job.
struct JobSlot {
    std::optional<ContCaterData> data;
    Error error;
    trace::SpanAcc acc;
};

struct BatchInputs {
    std::span<const ColumnView> group;
    std::span<const ColumnView> target;
    std::span<const ColumnView> non_target;
    std::span<const std::span<const double>> weights;
    std::uint64_t n_features;
    std::uint32_t n_cat;
    double smoothing;
    JobCopies copies;
};

struct ColumnCopy {
    std::vector<std::uint64_t> values;
    std::vector<std::uint8_t> mask;
};

// A job's copies of its columns (JobCopies), kept per thread between jobs
// (fresh arrays would page-fault on every job) under the thread's cap
// (base/thread_cache.hpp).
struct ColumnCopies {
    ColumnCopy columns[3];
    std::size_t bytes() const {
        std::size_t bytes = 0;
        for (const ColumnCopy& c : columns) bytes += c.values.capacity() * 8 + c.mask.capacity();
        return bytes;
    }
};

ColumnView copy_of(const ColumnView& view, ColumnCopy& copy) {
    const auto* values = static_cast<const std::uint64_t*>(view.values.data);
    copy.values.assign(values, values + view.values.length);
    ColumnView out = view;
    out.values.data = copy.values.data();
    if (view.null.kind == NullMask::Kind::Bytes) {
        copy.mask.assign(view.null.data, view.null.data + view.null.length);
        out.null.data = copy.mask.data();
    }
    return out;
}

bool flagged(std::span<const std::uint8_t> flags, std::size_t i) { return !flags.empty() && flags[i] != 0; }

// Job i's views, copied first where the caller asked.
struct JobViews {
    ColumnView group, target, non_target;
};

JobViews job_views(const BatchInputs& in, std::size_t i, ColumnCopies& copies) {
    JobViews v{in.group[i], in.target[i], in.non_target[i]};
    if (flagged(in.copies.group, i)) v.group = copy_of(v.group, copies.columns[0]);
    if (flagged(in.copies.target, i)) v.target = copy_of(v.target, copies.columns[1]);
    if (flagged(in.copies.non_target, i)) v.non_target = copy_of(v.non_target, copies.columns[2]);
    return v;
}

// The identity of a group column: the same values (kind, address, length)
// and the same null mask (kind, address, length, bit offset). Jobs whose
// group columns are identical read the same rows.
struct ColumnKey {
    ColValues::Kind kind;
    const void* data;
    std::size_t length;
    NullMask::Kind null_kind;
    const std::uint8_t* null_data;
    std::size_t null_length;
    std::uint64_t bit_offset;
    bool operator==(const ColumnKey&) const = default;
};

ColumnKey key_of(const ColumnView& c) {
    return {c.values.kind, c.values.data, c.values.length, c.null.kind, c.null.data, c.null.length,
            c.null.bit_offset};
}

struct ColumnKeyHash {
    std::size_t operator()(const ColumnKey& k) const noexcept {
        std::size_t h = std::hash<const void*>{}(k.data);
        auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(k.length);
        mix(static_cast<std::size_t>(k.kind));
        mix(std::hash<const void*>{}(k.null_data));
        mix(k.null_length);
        mix(static_cast<std::size_t>(k.null_kind));
        mix(static_cast<std::size_t>(k.bit_offset));
        return h;
    }
};

// Group columns that several jobs share (the repetitions of a node usually
// hand the same frames, each with weights of its own): the order of their
// rows by value bucket is made once and walked by each job with its own
// weights. Below SHARED_ORDER_MAX_ROWS only: on longer columns a job's
// walk through its weights in bucket order misses the cache on every row
// and loses to the straight kernel (docs/performance.md).
constexpr std::size_t SHARED_ORDER_MAX_ROWS = std::size_t{1} << 17;

struct SharedColumns {
    std::vector<std::size_t> column_of;  // per job: its distinct group column
    std::vector<std::size_t> first_job;  // per distinct column: its first job
    std::vector<std::size_t> n_jobs;     // per distinct column: jobs that read it
    std::vector<std::optional<cater::GroupOrder>> orders;  // per distinct column, when built
    std::vector<std::size_t> run_order;  // jobs grouped by column, job order within each
};

SharedColumns share_columns(const BatchInputs& in, std::size_t n_jobs) {
    SharedColumns s;
    boost::unordered_flat_map<ColumnKey, std::size_t, ColumnKeyHash> index;
    s.column_of.resize(n_jobs);
    for (std::size_t i = 0; i < n_jobs; ++i) {
        auto [it, added] = index.try_emplace(key_of(in.group[i]), s.first_job.size());
        if (added) {
            s.first_job.push_back(i);
            s.n_jobs.push_back(0);
        }
        s.column_of[i] = it->second;
        ++s.n_jobs[it->second];
    }
    // Jobs of one column run one after another, so that its rows (and, with
    // shared frames, the target rows) are still in cache for the next.
    s.run_order.resize(n_jobs);
    std::vector<std::size_t> next(s.first_job.size() + 1, 0);
    for (std::size_t c = 0; c < s.first_job.size(); ++c) next[c + 1] = next[c] + s.n_jobs[c];
    for (std::size_t i = 0; i < n_jobs; ++i) s.run_order[next[s.column_of[i]]++] = i;
    s.orders.resize(s.first_job.size());
    return s;
}

// The depth of each column's shared order, or none: columns of one job or
// of many rows get none; the Sorted depth when some job of the column has
// weights that are not all whole (those need every pair in sorted order).
std::vector<std::optional<cater::GroupOrder::Depth>> order_depths(const BatchInputs& in, const SharedColumns& s) {
    std::vector<std::optional<cater::GroupOrder::Depth>> depth(s.first_job.size());
    auto shareable = [&](std::size_t c) {
        return s.n_jobs[c] >= 2 && in.group[s.first_job[c]].values.length <= SHARED_ORDER_MAX_ROWS;
    };
    bool any = false;
    for (std::size_t c = 0; c < depth.size(); ++c) any |= shareable(c);
    if (!any) return depth;
    std::vector<std::uint8_t> whole(in.weights.size());
    for (std::size_t r = 0; r < in.weights.size(); ++r) whole[r] = cater::all_weights_exact(in.weights[r]);
    std::vector<std::uint8_t> any_not_whole(s.first_job.size(), 0);
    for (std::size_t i = 0; i < s.column_of.size(); ++i)
        any_not_whole[s.column_of[i]] |= !whole[i / in.n_features];
    for (std::size_t c = 0; c < depth.size(); ++c) {
        if (!shareable(c)) continue;
        depth[c] = any_not_whole[c] ? cater::GroupOrder::Depth::Sorted : cater::GroupOrder::Depth::Buckets;
    }
    return depth;
}

// Runs job i into its slot. Never throws: a worker thread has nowhere to
// send an exception, so an allocation failure becomes an error value.
void run_job(const BatchInputs& in, const SharedColumns& shared, std::size_t i, JobSlot& slot) noexcept {
    try {
        const std::span<const double> weights = in.weights[i / in.n_features];
        const std::optional<cater::GroupOrder>& order = shared.orders[shared.column_of[i]];
        Result<ContCaterData> result = catching_alloc([&] {
            thread_cache::Lease<ColumnCopies> copies;
            return trace::timed(slot.acc, "rs.cater.kernel", [&] {
                const JobViews v = job_views(in, i, *copies);
                if (order)
                    return cater::cont_cater_kernel(*order, weights, v.target.values, v.target.null,
                                                    v.non_target.values, v.non_target.null, in.n_cat, in.smoothing);
                return cont_cater_kernel(v.group.values, v.group.null, weights, v.target.values, v.target.null,
                                         v.non_target.values, v.non_target.null, in.n_cat, in.smoothing);
            });
        });
        if (result.ok()) {
            slot.data.emplace(std::move(result).value());
        } else {
            slot.error = std::move(result.error());
        }
    } catch (...) {
        slot.error = Error{ErrorKind::Runtime, "internal error in kelm_rs: a categorization job failed"};
    }
}

// Builds the shared order of every column that gets one. An order that
// cannot be built (no memory) is left out: its jobs take the straight
// kernel, with the same results. Interrupted when a poll point said stop.
Status build_orders(const BatchInputs& in, SharedColumns& s, std::span<const std::optional<cater::GroupOrder::Depth>> depth,
                  std::span<const std::size_t> columns) noexcept {
    auto build = [&](std::size_t k) {
        const std::size_t c = columns[k];
        const ColumnView& column = in.group[s.first_job[c]];
        try {
            s.orders[c] = cater::GroupOrder::build(column.values, column.null, *depth[c]);
        } catch (...) {
            s.orders[c].reset();
        }
    };
    if (columns.size() < 2) {
        for (std::size_t k = 0; k < columns.size(); ++k) build(k);
        return {};
    }
    return pool::parallel_for(columns.size(), build);
}

// All jobs, in job order; the lowest-indexed failure wins. `call_acc`
// receives the merged job timings.
Result<std::vector<ContCaterData>> run_jobs(const BatchInputs& in, std::size_t n_jobs, trace::SpanAcc& call_acc,
                                            pool::RunUnlocked unlocked) {
    SharedColumns shared = share_columns(in, n_jobs);
    // Which columns get a shared order, and the orders: without the lock
    // when the jobs run on the pool (the weights are read in full).
    auto prepare_orders = [&] {
        const std::vector<std::optional<cater::GroupOrder::Depth>> depth = order_depths(in, shared);
        std::vector<std::size_t> ordered_columns;
        for (std::size_t c = 0; c < depth.size(); ++c)
            if (depth[c]) ordered_columns.push_back(c);
        return build_orders(in, shared, depth, ordered_columns);
    };

    std::vector<ContCaterData> done;
    done.reserve(n_jobs);
    if (n_jobs < PARALLEL_MIN_JOBS) {
        KELM_RETURN_IF_ERROR(prepare_orders());
        for (std::size_t i = 0; i < n_jobs; ++i) {
            if (interrupt::requested()) return interrupt::interrupted();
            JobSlot slot;
            run_job(in, shared, i, slot);
            if (!slot.data) return std::move(slot.error);
            call_acc.merge(slot.acc);
            done.push_back(std::move(*slot.data));
        }
        return done;
    }

    std::vector<JobSlot> slots(n_jobs);
    auto task = [&](std::size_t t) {
        const std::size_t i = shared.run_order[t];
        run_job(in, shared, i, slots[i]);
    };
    Status ran;
    auto phase = [&] {
        ran = prepare_orders();
        if (ran.ok()) ran = pool::parallel_for(n_jobs, task);
    };
    unlocked(phase);
    KELM_RETURN_IF_ERROR(ran);
    for (std::size_t i = 0; i < n_jobs; ++i) {
        call_acc.merge(slots[i].acc);
        if (!slots[i].data) return std::move(slots[i].error);
        done.push_back(std::move(*slots[i].data));
        slots[i].data.reset();
    }
    // Counts parallel batches: the clock starts after the results were walked.
    trace::Scope("rs.cater.batch_parallel").finish();
    return done;
}

}  // namespace

Result<std::uint64_t> check_batch_shape(std::uint64_t n_features, std::uint64_t n_reps) {
    Result<std::uint64_t> n_jobs = job_count(n_features, n_reps);
    if (!n_jobs.ok()) return n_jobs;
    if (n_reps == 0 && n_features > 0)
        return value_error("n_reps must be at least 1 when there are features to categorize (n_features = " +
                           decimal(n_features) + ", n_reps = 0)");
    return n_jobs;
}

Status check_weight_count(std::uint64_t n_reps, std::size_t n_weights) {
    if (n_weights == n_reps) return {};
    return value_error("weights must contain n_reps = " + decimal(n_reps) + " buffers, got " + decimal(n_weights));
}

namespace {

// Every job's table scored, in job order; the first failure ends the batch.
Status score_jobs(std::span<const ContCaterData> jobs, std::string_view score_method, CaterBatch& out) {
    out.scores.reserve(jobs.size());
    for (const ContCaterData& job : jobs) {
        trace::Scope scope("rs.score_corr");  // a failing scoring call records nothing
        Result<double> score = score_corr(job.corr, score_method);
        if (!score.ok()) return std::move(score.error());
        scope.finish();
        out.scores.push_back(score.value());
    }
    return {};
}

// Each job's outputs appear once in the per-job lists, so they are moved
// there; the per-feature lists copy from them later. Only the tables stay
// with the jobs, for the median repetitions to take.
void move_job_outputs(std::span<ContCaterData> jobs, CaterBatch& out) {
    trace::Scope scope("rs.cater.clone_outputs");
    out.all_cuts.reserve(jobs.size());
    out.all_labels.reserve(jobs.size());
    out.all_missing.reserve(jobs.size());
    out.label_counts.reserve(jobs.size());
    out.target_codes.reserve(jobs.size());
    out.non_target_codes.reserve(jobs.size());
    for (ContCaterData& job : jobs) {
        out.label_counts.push_back(static_cast<std::uint32_t>(job.labels.size()));
        out.all_cuts.push_back(std::move(job.cuts));
        out.all_labels.push_back(std::move(job.labels));
        out.all_missing.push_back(std::move(job.missing_label));
        out.target_codes.push_back(std::move(job.target_codes));
        out.non_target_codes.push_back(std::move(job.non_target_codes));
    }
    scope.finish();
}

// Each feature's median repetition and its entries.
void select_medians(std::span<ContCaterData> jobs, std::size_t n_features, std::size_t n_reps, CaterBatch& out) {
    trace::Scope scope("rs.cater.select_median");
    const std::size_t n = n_features;
    out.median_rep.reserve(n);
    out.median_score.reserve(n);
    out.cuts.reserve(n);
    out.labels.reserve(n);
    out.missing.reserve(n);
    out.corrs.reserve(n);
    std::vector<double> feature_scores(n_reps);
    for (std::size_t f = 0; f < n; ++f) {
        for (std::size_t rep = 0; rep < feature_scores.size(); ++rep) feature_scores[rep] = out.scores[rep * n + f];
        std::uint64_t rep = median_rep_of(feature_scores);
        std::size_t i = static_cast<std::size_t>(rep) * n + f;
        out.median_rep.push_back(rep);
        out.median_score.push_back(out.scores[i]);
        out.cuts.push_back(out.all_cuts[i]);
        out.labels.push_back(out.all_labels[i]);
        out.missing.push_back(out.all_missing[i]);
        // Every job belongs to one feature, so its table is taken at most once.
        out.corrs.push_back(std::move(jobs[i].corr));
    }
    scope.finish();
}

}  // namespace

Result<CaterBatch> assemble_cater_batch(std::span<const ColumnView> group, std::span<const ColumnView> target,
                                        std::span<const ColumnView> non_target,
                                        std::span<const std::span<const double>> weights, std::uint64_t n_features,
                                        std::uint64_t n_reps, std::uint32_t n_cat, double smoothing,
                                        std::string_view score_method, pool::RunUnlocked unlocked,
                                        JobCopies job_copies) {
    const std::size_t n_jobs = group.size();
    BatchInputs in{group, target, non_target, weights, n_features, n_cat, smoothing, job_copies};

    trace::SpanAcc call_acc;
    Result<std::vector<ContCaterData>> ran = run_jobs(in, n_jobs, call_acc, unlocked);
    if (!ran.ok()) return std::move(ran.error());
    std::vector<ContCaterData> jobs = std::move(ran).value();
    if (trace::trace_enabled()) trace::publish(std::move(call_acc));

    CaterBatch out;
    KELM_RETURN_IF_ERROR(score_jobs(jobs, score_method, out));
    move_job_outputs(jobs, out);
    select_medians(jobs, static_cast<std::size_t>(n_features), static_cast<std::size_t>(n_reps), out);
    return out;
}

}  // namespace kelm
