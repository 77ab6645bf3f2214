// cater_cont_batch_arrow(group_streams, target_streams, non_target_streams, weights,
//                        feature_names, n_reps, n_cat, smoothing, score_method)
//   -> CaterBatchResult
#include "arrow/arrow.hpp"
#include "cater/cater.hpp"
#include "module/arrow_capsule.hpp"
#include "module/buffer_copies.hpp"
#include "module/module.hpp"
#include "module/registry.hpp"
#include "trace/trace.hpp"
#include "base/text.hpp"

namespace kelm::entry {
namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    // Positions here must match the order of the names in SIGNATURE, since arguments are fetched
    // and converted by these indexes.
    GROUP_STREAMS,
    TARGET_STREAMS,
    NON_TARGET_STREAMS,
    WEIGHTS,
    FEATURE_NAMES,
    N_REPS,
    N_CAT,
    SMOOTHING,
    SCORE_METHOD,
    COUNT,
};

const py::Signature SIGNATURE{"cater_cont_batch_arrow",
    {"group_streams", "target_streams", "non_target_streams", "weights", "feature_names", "n_reps",
     "n_cat", "smoothing", "score_method"},
    py::position(Param::COUNT)};

// Index 0 is group, 1 target and 2 non_target in every three-element array of the call (producers,
// batches, frames and views); STREAM_LISTS gives the matching parameter names for error messages.
constexpr const char* FRAMES[3] = {"group", "target", "non_target"};
constexpr const char* STREAM_LISTS[3] = {"group_streams", "target_streams", "non_target_streams"};

// Each item is held through a Ref, so the producers stay alive until their streams are imported,
// even if the caller's sequence is changed meanwhile.
bool to_objects(PyObject* o, std::vector<py::Ref>& out) {
    return py::to_sequence(o, out, [](PyObject* item, py::Ref& ref) {
        ref = py::Ref::borrow(item);
        return true;
    });
}
// One float64 buffer per repetition is expected; the count is checked against n_reps only later,
// by check_weight_count.
bool to_value_buffers(PyObject* o, std::vector<py::BufferView>& out) {
    return py::to_sequence(o, out, py::to_float64_buffer);
}
// Names are copied: an iterated sequence may hand out temporary str objects.
bool to_names(PyObject* o, std::vector<std::string>& out) {
    return py::to_sequence(o, out, [](PyObject* item, std::string& name) {
        std::string_view text;
        if (!py::to_str(item, text)) return false;
        name.assign(text);
        return true;
    });
}

// One record batch per producer, in list order; false with an exception set.
bool import_list(const std::vector<py::Ref>& producers, std::vector<arrow::RecordBatch>& out) {
    // Batches are appended, so out keeps list order and the position of each batch matches its
    // repetition.
    out.reserve(producers.size());
    for (const py::Ref& producer : producers) {
        arrow::OwnedStream stream;
        if (!py::take_arrow_stream(producer.get(), stream)) return false;
        // A stream with no batch, or with more than one, is turned into an error here, as the
        // method's docstring requires exactly one.
        Result<arrow::RecordBatch> batch = arrow::read_single_batch(std::move(stream));
        if (!batch.ok()) {
            // A producer that failed with a Python exception set (its own,
            // or one raised in code it called) has it raised unchanged.
            if (!PyErr_Occurred()) py::raise(batch.error());
            return false;
        }
        out.push_back(std::move(batch).value());
    }
    return true;
}

// Argument conversion, shape checks, weight copies, Arrow import and feature lookup by name run in
// that order, all with the lock held; only assemble_cater_batch is given run_unlocked. Every
// failure returns nullptr with a Python exception set.
PyObject* cater_cont_batch_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        std::vector<py::Ref> producers[3];
        std::vector<py::BufferView> weights;
        std::vector<std::string> names;
        std::uint64_t n_reps = 0;
        std::uint32_t n_cat = 0;
        double smoothing = 0.0;
        std::string_view score_method;
        if (!a.convert<Param::GROUP_STREAMS>(producers[0], to_objects)) return nullptr;
        if (!a.convert<Param::TARGET_STREAMS>(producers[1], to_objects)) return nullptr;
        if (!a.convert<Param::NON_TARGET_STREAMS>(producers[2], to_objects)) return nullptr;
        if (!a.convert<Param::WEIGHTS>(weights, to_value_buffers)) return nullptr;
        if (!a.convert<Param::FEATURE_NAMES>(names, to_names)) return nullptr;
        if (!a.convert<Param::N_REPS>(n_reps, py::to_u64)) return nullptr;
        if (!a.convert<Param::N_CAT>(n_cat, py::to_u32)) return nullptr;
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;
        if (!a.convert<Param::SCORE_METHOD>(score_method, py::to_str)) return nullptr;

        // The number of features comes from the names list. check_batch_shape validates it
        // together with n_reps; its job count is not used further here.
        const std::uint64_t n_features = names.size();
        Result<std::uint64_t> n_jobs = check_batch_shape(n_features, n_reps);
        if (!n_jobs.ok()) return py::raise(n_jobs.error());

        for (std::size_t f = 0; f < 3; ++f) {
            // Each frame type needs one stream per repetition; for example, with n_reps = 4, three
            // target streams are rejected.
            if (producers[f].size() != n_reps)
                return py::raise(value_error(std::string(STREAM_LISTS[f]) + " must contain n_reps = " +
                                             decimal(n_reps) + " streams, got " + decimal(producers[f].size())));
        }
        if (Status counted = check_weight_count(n_reps, weights.size()); !counted.ok())
            return py::raise(counted.error());
        // Each weight buffer is registered and then copied by run; float64(i) gives the copied
        // values at the index that add returned.
        py::BufferCopies copies;
        std::vector<std::size_t> weight_copies;
        for (const py::BufferView& w : weights) weight_copies.push_back(copies.add(w));
        if (Status copied = copies.run(); !copied.ok()) return py::raise(copied.error());
        std::vector<std::span<const double>> weight_arrays;
        for (std::size_t i : weight_copies) weight_arrays.push_back(copies.float64(i));

        // Owners of every imported batch: dropped (released) on the calling
        // thread, with the interpreter lock held, when this call returns.
        py::ImportedBatches batches;
        for (std::size_t f = 0; f < 3; ++f) {
            // finish is reached only after a successful import, so a failing list leaves no trace
            // record.
            trace::Scope scope("rs.arrow.import_batches");  // a list that fails to import records nothing
            if (!import_list(producers[f], batches[f])) return nullptr;
            scope.finish();
        }

        // Each frame pairs its name with its batches, so feature_views can find each named column
        // in all three frames and name the frame in its errors.
        const arrow::Frame frames[3] = {{FRAMES[0], batches[0]}, {FRAMES[1], batches[1]}, {FRAMES[2], batches[2]}};
        Result<arrow::FeatureViews> views = arrow::feature_views(frames, names);
        if (!views.ok()) return py::raise(views.error());

        // The three views are indexed group, target, non_target, as in FRAMES.
        const std::vector<ColumnView>* frame_views = views.value().frames;
        Result<CaterBatch> batch = assemble_cater_batch(frame_views[0], frame_views[1], frame_views[2],
                                                        weight_arrays,
                                                        n_features, n_reps, n_cat, smoothing, score_method,
                                                        py::run_unlocked);
        // Copies are released whether or not assembly succeeded, before the error is raised or the
        // result wrapped.
        copies.release();
        if (!batch.ok()) return py::raise(batch.error());
        return py::wrap(cater_batch_result_class, std::move(batch).value());
    });
}

}  // namespace

// Fastcall with keyword names, so arguments may be passed by position or by name, as parsed
// against SIGNATURE.
PyMethodDef cater_cont_batch_arrow_def = {
    "cater_cont_batch_arrow", py::fastcall(cater_cont_batch_arrow), METH_FASTCALL | METH_KEYWORDS,
    "cater_cont_batch_arrow(group_streams, target_streams, non_target_streams, weights, feature_names, n_reps, "
    "n_cat, smoothing, score_method)\n--\n\n"
    "Like cater_cont_batch, with the node's frames given as Arrow stream producers (objects with\n"
    "__arrow_c_stream__, such as Polars data frames), one per repetition and frame type.\n\n"
    "Each stream must hold exactly one record batch. The feature columns are found by name and must be\n"
    "Float64 or Int64; their values and validity bitmaps are read in place, without copying. Returns a\n"
    "CaterBatchResult."};

}  // namespace kelm::entry
