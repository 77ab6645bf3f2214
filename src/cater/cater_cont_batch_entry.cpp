// cater_cont_batch(group_values, group_null, weights, target_values, target_null,
//                  non_target_values, non_target_null, n_features, n_reps, n_cat,
//                  smoothing, score_method) -> CaterBatchResult
// and the CaterBatchResult class, shared with cater_cont_batch_arrow.
#include "cater/cater.hpp"
#include "module/buffer_copies.hpp"
#include "module/module.hpp"
#include "module/registry.hpp"
#include "base/memory_release.hpp"
#include "base/text.hpp"

namespace kelm::entry {
namespace {

using BufferList = std::vector<py::BufferView>;

// Getters build new Python lists from the batch each time the attribute is read.
PyObject* get_median_rep(const CaterBatch& b) { return py::u64_list(b.median_rep); }
PyObject* get_median_score(const CaterBatch& b) { return py::float_list(b.median_score); }
// Nested results become a list of lists, one inner list per entry of the outer vector.
PyObject* float_lists(const std::vector<std::vector<double>>& v) {
    return py::list_of(v.size(), [&](std::size_t i) { return py::float_list(v[i]); });
}
PyObject* str_lists(const std::vector<std::vector<std::string>>& v) {
    return py::list_of(v.size(), [&](std::size_t i) { return py::str_list(v[i]); });
}
PyObject* optional_strs(const std::vector<std::optional<std::string>>& v) {
    return py::list_of(v.size(), [&](std::size_t i) { return py::optional_str(v[i]); });
}
// Each entry's codes are converted by copy_encoded, one Python object per (repetition, feature).
PyObject* encoded_list(const std::vector<Codes>& v) {
    return py::list_of(v.size(), [&](std::size_t i) { return py::copy_encoded(v[i]); });
}
PyObject* get_cuts(const CaterBatch& b) { return float_lists(b.cuts); }
PyObject* get_labels(const CaterBatch& b) { return str_lists(b.labels); }
PyObject* get_missing(const CaterBatch& b) { return optional_strs(b.missing); }
PyObject* get_all_cuts(const CaterBatch& b) { return float_lists(b.all_cuts); }
PyObject* get_all_labels(const CaterBatch& b) { return str_lists(b.all_labels); }
PyObject* get_all_missing(const CaterBatch& b) { return optional_strs(b.all_missing); }
PyObject* get_scores(const CaterBatch& b) { return py::float_list(b.scores); }
PyObject* get_label_counts(const CaterBatch& b) { return py::u32_list(b.label_counts); }
PyObject* get_target_codes(const CaterBatch& b) { return encoded_list(b.target_codes); }
PyObject* get_non_target_codes(const CaterBatch& b) { return encoded_list(b.non_target_codes); }
PyObject* get_corrs(const CaterBatch& b) {
    return py::list_of(b.corrs.size(), [&](std::size_t i) { return py::copy_corr_table(b.corrs[i]); });
}

// Attribute names exposed on CaterBatchResult, each read through the getter beside it.
const py::Getter GETTERS[] = {
    {"median_rep", py::getter<CaterBatch, get_median_rep>},
    {"median_score", py::getter<CaterBatch, get_median_score>},
    {"cuts", py::getter<CaterBatch, get_cuts>},
    {"labels", py::getter<CaterBatch, get_labels>},
    {"missing", py::getter<CaterBatch, get_missing>},
    {"all_cuts", py::getter<CaterBatch, get_all_cuts>},
    {"all_labels", py::getter<CaterBatch, get_all_labels>},
    {"all_missing", py::getter<CaterBatch, get_all_missing>},
    {"scores", py::getter<CaterBatch, get_scores>},
    {"label_counts", py::getter<CaterBatch, get_label_counts>},
    {"target_codes", py::getter<CaterBatch, get_target_codes>},
    {"non_target_codes", py::getter<CaterBatch, get_non_target_codes>},
    {"corrs", py::getter<CaterBatch, get_corrs>},
};

// Parameter positions, in signature order.
enum class Param : std::size_t {
    // Positions here must match the order of the names in SIGNATURE.
    GROUP_VALUES,
    GROUP_NULL,
    WEIGHTS,
    TARGET_VALUES,
    TARGET_NULL,
    NON_TARGET_VALUES,
    NON_TARGET_NULL,
    N_FEATURES,
    N_REPS,
    N_CAT,
    SMOOTHING,
    SCORE_METHOD,
    COUNT,
};

const py::Signature SIGNATURE{"cater_cont_batch",
    {"group_values", "group_null", "weights", "target_values", "target_null", "non_target_values",
     "non_target_null", "n_features", "n_reps", "n_cat", "smoothing", "score_method"},
    py::position(Param::COUNT)};

bool to_value_buffers(PyObject* o, BufferList& out) { return py::to_sequence(o, out, py::to_float64_buffer); }
// Mask lists may hold None for columns without nulls; such entries give a BufferView that is not
// held, which add turns into NO_MASK.
bool to_mask_buffers(PyObject* o, BufferList& out) { return py::to_sequence(o, out, py::to_optional_byte_buffer); }

// One frame's columns as indexes into the call's copies (each distinct
// buffer is copied once, however often it is listed).
struct CopiedColumns {
    // All bits set, so it can never equal an index returned by copies.add.
    static constexpr std::size_t NO_MASK = ~std::size_t{0};
    std::vector<std::size_t> values;
    std::vector<std::size_t> masks;

    void add(const BufferList& value_buffers, const BufferList& mask_buffers, py::BufferCopies& copies) {
        // Pairs are formed up to the shorter list. size() then reports the pair count, which the
        // call checks against n_jobs.
        std::size_t n_pairs = std::min(value_buffers.size(), mask_buffers.size());
        values.resize(n_pairs);
        masks.resize(n_pairs);
        for (std::size_t i = 0; i < n_pairs; ++i) {
            masks[i] = mask_buffers[i].held() ? copies.add(mask_buffers[i]) : NO_MASK;
            values[i] = copies.add(value_buffers[i]);
        }
    }
    // One entry per (repetition, feature) job, in the order the buffers were listed.
    std::size_t size() const { return values.size(); }
    // Leaves the buffers that only one job reads to that job, which copies
    // them into its thread's arrays right before reading them (in cache for
    // the kernel, and no memory of the call's own); returns one flag per job.
    std::vector<std::uint8_t> defer_single_use(py::BufferCopies& copies) const {
        std::vector<std::uint8_t> flags(values.size(), 0);
        // A buffer counts as single-use only when it was added once and is contiguous.
        auto single_use = [&](std::size_t i) { return copies.uses(i) == 1 && copies.contiguous(i); };
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (!single_use(values[j])) continue;
            // The job copies its mask too: a mask that other columns share
            // is copied up front, and copying that copy again is harmless.
            copies.defer(values[j]);
            // A mask that other columns also use keeps its up-front copy, and only the value
            // buffer is deferred.
            if (masks[j] != NO_MASK && single_use(masks[j])) copies.defer(masks[j]);
            flags[j] = 1;
        }
        return flags;
    }
    // Each job's view points at the copies through the recorded indexes; a job without a mask gets
    // NullMask::none, so no null bytes are read for it.
    std::vector<ColumnView> views(const py::BufferCopies& copies) const {
        std::vector<ColumnView> out(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            out[i].values = ColValues::float64(copies.float64(values[i]));
            out[i].null = masks[i] == NO_MASK ? NullMask::none() : NullMask::bytes(copies.bytes(masks[i]));
        }
        return out;
    }
};

// Buffers of all three frames and the weights are registered in one BufferCopies, so a buffer
// listed several times is copied once. Single-use columns are then deferred to the jobs, the
// remaining copies run, the list lengths are checked, and assemble_cater_batch runs the jobs.
PyObject* cater_cont_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        BufferList group_values, group_null, weights, target_values, target_null, non_target_values, non_target_null;
        std::uint64_t n_features = 0, n_reps = 0;
        std::uint32_t n_cat = 0;
        double smoothing = 0.0;
        std::string_view score_method;
        if (!a.convert<Param::GROUP_VALUES>(group_values, to_value_buffers)) return nullptr;
        if (!a.convert<Param::GROUP_NULL>(group_null, to_mask_buffers)) return nullptr;
        if (!a.convert<Param::WEIGHTS>(weights, to_value_buffers)) return nullptr;
        if (!a.convert<Param::TARGET_VALUES>(target_values, to_value_buffers)) return nullptr;
        if (!a.convert<Param::TARGET_NULL>(target_null, to_mask_buffers)) return nullptr;
        if (!a.convert<Param::NON_TARGET_VALUES>(non_target_values, to_value_buffers)) return nullptr;
        if (!a.convert<Param::NON_TARGET_NULL>(non_target_null, to_mask_buffers)) return nullptr;
        if (!a.convert<Param::N_FEATURES>(n_features, py::to_u64)) return nullptr;
        if (!a.convert<Param::N_REPS>(n_reps, py::to_u64)) return nullptr;
        if (!a.convert<Param::N_CAT>(n_cat, py::to_u32)) return nullptr;
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;
        if (!a.convert<Param::SCORE_METHOD>(score_method, py::to_str)) return nullptr;

        // The job count is n_features * n_reps; for example, 3 features over 4 repetitions require
        // 12 buffers in each value list.
        Result<std::uint64_t> n_jobs = check_batch_shape(n_features, n_reps);
        if (!n_jobs.ok()) return py::raise(n_jobs.error());

        py::BufferCopies copies;
        CopiedColumns group, target, non_target;
        group.add(group_values, group_null, copies);
        std::vector<std::size_t> weight_copies;
        for (const py::BufferView& w : weights) weight_copies.push_back(copies.add(w));
        target.add(target_values, target_null, copies);
        non_target.add(non_target_values, non_target_null, copies);
        // Deferring only after every add keeps the use counts complete: a mask shared by a group
        // and a target column has two uses and is copied up front.
        const std::vector<std::uint8_t> copy_first[3] = {
            group.defer_single_use(copies), target.defer_single_use(copies), non_target.defer_single_use(copies)};
        // Deferred buffers are skipped here and copied by their own jobs during assembly.
        if (Status copied = copies.run(); !copied.ok()) return py::raise(copied.error());

        const std::pair<const char*, std::size_t> lists[] = {
            {"group_values", group.size()},
            {"target_values", target.size()},
            {"non_target_values", non_target.size()},
        };
        for (const auto& [name, count] : lists) {
            // The lengths are checked only after copying, so a wrong count fails after the copies
            // have been made.
            if (count != n_jobs.value())
                return py::raise(value_error(std::string(name) + " must contain n_features * n_reps = " +
                                             decimal(n_jobs.value()) + " buffers, got " + decimal(count)));
        }
        // check_weight_count compares the weight buffers with n_reps; each repetition's weights
        // serve all of its features.
        if (Status counted = check_weight_count(n_reps, weight_copies.size()); !counted.ok())
            return py::raise(counted.error());

        std::vector<ColumnView> group_views = group.views(copies);
        std::vector<ColumnView> target_views = target.views(copies);
        std::vector<ColumnView> non_target_views = non_target.views(copies);
        std::vector<std::span<const double>> weight_arrays;
        for (std::size_t i : weight_copies) weight_arrays.push_back(copies.float64(i));
        Result<CaterBatch> batch = assemble_cater_batch(group_views, target_views, non_target_views, weight_arrays,
                                                        n_features, n_reps, n_cat, smoothing, score_method,
                                                        py::run_unlocked, {copy_first[0], copy_first[1], copy_first[2]});
        // Released on both paths, before the error is raised or the result wrapped.
        copies.release();
        if (!batch.ok()) return py::raise(batch.error());
        return py::wrap(cater_batch_result_class, std::move(batch).value());
    });
}

// A node's codes can take gigabytes: freeing them asks for the memory to go
// back to the system once the process is idle.
void destroy_batch(void* value) {
    // The code sizes are summed before the batch is destroyed, since after destroy_as the vectors
    // can no longer be read; only target and non-target codes are counted.
    const auto* batch = static_cast<const CaterBatch*>(value);
    std::size_t bytes = 0;
    for (const std::vector<Codes>* side : {&batch->target_codes, &batch->non_target_codes})
        for (const Codes& codes : *side) bytes += memory::capacity_bytes(codes);
    py::destroy_as<CaterBatch>(value);
    // Reported only after the memory is actually freed by destroy_as.
    memory::freed(bytes);
}

}  // namespace

// Shared with cater_cont_batch_arrow; destroy_batch replaces plain destroy_as so that freeing the
// codes is reported.
py::ResultClass cater_batch_result_class({
    "builtins.CaterBatchResult",
    "Result of batch-categorizing all numerical features of one node.\n\n"
    "Covers every (repetition, feature) combination of the node's batch. The median repetition of each\n"
    "feature is selected natively: `median_rep`, `median_score`, `cuts`, `labels`, `missing` and `corrs`\n"
    "describe it, one entry per feature. Every repetition's own cuts, labels and missing labels are\n"
    "returned alongside (`all_cuts`, `all_labels`, `all_missing`), and scores, label counts and bin codes\n"
    "for every (repetition, feature), repetition-major: entry rep * n_features + feature.",
    GETTERS,
    destroy_batch,
});

// Fastcall with keyword names; arguments are parsed against SIGNATURE in Param order.
PyMethodDef cater_cont_batch_def = {
    "cater_cont_batch", py::fastcall(cater_cont_batch), METH_FASTCALL | METH_KEYWORDS,
    "cater_cont_batch(group_values, group_null, weights, target_values, target_null, non_target_values, "
    "non_target_null, n_features, n_reps, n_cat, smoothing, score_method)\n--\n\n"
    "Categorize every numerical feature of one node over all repetitions and select each feature's\n"
    "median repetition.\n\n"
    "The per-(repetition, feature) lists hold float64 buffers (and uint8 null masks or None),\n"
    "repetition-major; `weights` holds one float64 buffer per repetition. Runs in parallel, without the\n"
    "interpreter lock, from 64 (repetition, feature) pairs on. Returns a CaterBatchResult."};

}  // namespace kelm::entry
