// cater_cont(group_values, group_null, weights, target_values, target_null,
//            non_target_values, non_target_null, n_cat, smoothing) -> ContCaterResult
#include "cater/cater.hpp"
#include "module/module.hpp"
#include "module/registry.hpp"
#include "base/thread_cache.hpp"

namespace kelm::entry {
namespace {

using namespace py;


// Each getter builds the Python value of one field of the wrapped ContCaterData when its attribute
// is read, through the py conversion helpers; the table below binds each one to its attribute
// name.
PyObject* cont_cuts(const ContCaterData& d) { return float_list(d.cuts); }
PyObject* cont_labels(const ContCaterData& d) { return str_list(d.labels); }
PyObject* cont_missing_label(const ContCaterData& d) { return optional_str(d.missing_label); }
PyObject* cont_target_codes(const ContCaterData& d) { return copy_encoded(d.target_codes); }
PyObject* cont_non_target_codes(const ContCaterData& d) { return copy_encoded(d.non_target_codes); }
PyObject* cont_corr(const ContCaterData& d) { return copy_corr_table(d.corr); }

// getter<ContCaterData, f> adapts each function so that it reads the ContCaterData held by the
// result object; the attribute names here are the ones the class docstring refers to.
const Getter cont_cater_result_getters[] = {
    {"cuts", getter<ContCaterData, cont_cuts>},
    {"labels", getter<ContCaterData, cont_labels>},
    {"missing_label", getter<ContCaterData, cont_missing_label>},
    {"target_codes", getter<ContCaterData, cont_target_codes>},
    {"non_target_codes", getter<ContCaterData, cont_non_target_codes>},
    {"corr", getter<ContCaterData, cont_corr>},
};

}  // namespace

// The type of every object cater_cont returns: its getters read the wrapped ContCaterData, and
// destroy_as<ContCaterData> is the hook that disposes of that data with the object.
py::ResultClass cont_cater_result_class({
    "builtins.ContCaterResult",
    "Result of categorizing a numerical feature.\n\n"
    "Holds the learned cut boundaries (`cuts`) and bin labels (`labels`, plus `missing_label` when the\n"
    "group values had nulls or NaN), the bin codes of the target and non-target rows, and their joint\n"
    "correlation table (`corr`), so that the whole categorization step runs in one native call.",
    cont_cater_result_getters,
    py::destroy_as<ContCaterData>,
});

namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    // Each enumerator is the index of its argument, so the order must match the names in
    // SIGNATURE; a.convert<P> reads the argument at position P.
    GROUP_VALUES,
    GROUP_NULL,
    WEIGHTS,
    TARGET_VALUES,
    TARGET_NULL,
    NON_TARGET_VALUES,
    NON_TARGET_NULL,
    N_CAT,
    SMOOTHING,
    // COUNT is not a parameter: it equals the number of parameters, nine, and SIGNATURE passes it
    // to py::position.
    COUNT,
};

// Names in the same order as Param; reordering one list without the other would feed each
// conversion below the wrong argument.
const py::Signature SIGNATURE{"cater_cont",
    {"group_values", "group_null", "weights", "target_values", "target_null", "non_target_values",
     "non_target_null", "n_cat", "smoothing"},
    py::position(Param::COUNT)};

// The owned copies of one call's buffers. They live only for the call, but
// are kept per thread between calls (within the thread's cap,
// base/thread_cache.hpp): fresh multi-megabyte arrays would cost a page fault
// per 4 KiB on every call, as much as the categorization itself.
struct CopyArrays {
    std::vector<double> group, weights, target, non_target;
    std::vector<std::uint8_t> group_null, target_null, non_target_null;

    // Counts capacity rather than size, since a reused vector keeps its largest allocation even
    // after a smaller call, and that allocation is what the thread keeps between calls.
    std::size_t bytes() const {
        using memory::capacity_bytes;
        return capacity_bytes(group) + capacity_bytes(weights) + capacity_bytes(target) +
               capacity_bytes(non_target) + capacity_bytes(group_null) + capacity_bytes(target_null) +
               capacity_bytes(non_target_null);
    }
};

// Parses and converts all nine arguments, copies the buffers into this thread's leased arrays,
// runs cont_cater_kernel on the copies and wraps its result; the first failing step returns
// nullptr.
PyObject* cater_cont(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        py::BufferView group_view, group_null_view, weights_view, target_view, target_null_view, non_target_view,
            non_target_null_view;
        // Both scalars are overwritten by a successful convert before use; a failed convert
        // returns before they are read.
        std::uint32_t n_cat = 0;
        double smoothing = 0.0;
        // Conversions run in parameter order and stop at the first failure, so the earliest bad
        // argument is the one reported.
        if (!a.convert<Param::GROUP_VALUES>(group_view, py::to_float64_buffer)) return nullptr;
        if (!a.convert<Param::GROUP_NULL>(group_null_view, py::to_optional_byte_buffer)) return nullptr;
        if (!a.convert<Param::WEIGHTS>(weights_view, py::to_float64_buffer)) return nullptr;
        if (!a.convert<Param::TARGET_VALUES>(target_view, py::to_float64_buffer)) return nullptr;
        if (!a.convert<Param::TARGET_NULL>(target_null_view, py::to_optional_byte_buffer)) return nullptr;
        if (!a.convert<Param::NON_TARGET_VALUES>(non_target_view, py::to_float64_buffer)) return nullptr;
        if (!a.convert<Param::NON_TARGET_NULL>(non_target_null_view, py::to_optional_byte_buffer)) return nullptr;
        if (!a.convert<Param::N_CAT>(n_cat, py::to_u32)) return nullptr;
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;

        // Copies in parameter order; every view is released as soon as it is
        // copied (and by its owner on any early return). A mask given as None
        // holds no view and stays absent.
        const bool has_group_null = group_null_view.held();
        const bool has_target_null = target_null_view.held();
        const bool has_non_target_null = non_target_null_view.held();
        // The lease hands out this thread's CopyArrays for the duration of the call; the vectors
        // may still hold an earlier call's contents, so only what is copied below may be trusted.
        thread_cache::Lease<CopyArrays> lease;
        CopyArrays& copies = *lease;
        std::vector<double>& group = copies.group;
        std::vector<double>& weights = copies.weights;
        std::vector<double>& target = copies.target;
        std::vector<double>& non_target = copies.non_target;
        std::vector<std::uint8_t>& group_null = copies.group_null;
        std::vector<std::uint8_t>& target_null = copies.target_null;
        std::vector<std::uint8_t>& non_target_null = copies.non_target_null;
        // Resets the view whether or not the copy succeeded, then returns the copy's result, so a
        // failed copy also lets go of its buffer.
        auto copy_values = [](py::BufferView& view, std::vector<double>& out) {
            bool ok = py::copy_float64(view, out);
            view.reset();
            return ok;
        };
        // A None mask copies nothing and counts as success; its vector is left exactly as the
        // lease gave it.
        auto copy_mask = [](py::BufferView& view, std::vector<std::uint8_t>& out) {
            if (!view.held()) return true;
            bool ok = py::copy_bytes(view, out);
            view.reset();
            return ok;
        };
        if (!copy_values(group_view, group)) return nullptr;
        if (!copy_mask(group_null_view, group_null)) return nullptr;
        if (!copy_values(weights_view, weights)) return nullptr;
        if (!copy_values(target_view, target)) return nullptr;
        if (!copy_mask(target_null_view, target_null)) return nullptr;
        if (!copy_values(non_target_view, non_target)) return nullptr;
        if (!copy_mask(non_target_null_view, non_target_null)) return nullptr;
        // Chooses by has_*, not by the vector: the vector of a mask given as None may still hold
        // bytes from an earlier call on this thread, which must not be read as nulls.
        auto mask_of = [](bool given, const std::vector<std::uint8_t>& bytes) {
            return given ? NullMask::bytes(bytes) : NullMask::none();
        };

        // The kernel reads only the leased copies, all of which outlive this call, while every
        // caller buffer has already been released; weights goes in as a span over its vector.
        Result<ContCaterData> result =
            cont_cater_kernel(ColValues::float64(group), mask_of(has_group_null, group_null), weights,
                              ColValues::float64(target), mask_of(has_target_null, target_null),
                              ColValues::float64(non_target), mask_of(has_non_target_null, non_target_null), n_cat,
                              smoothing);
        // A kernel error is handed to py::raise, and its return value becomes the call's result.
        if (!result.ok()) return py::raise(result.error());
        // The ContCaterData is moved into a new object of cont_cater_result_class, where the
        // getters above read it.
        return py::wrap(cont_cater_result_class, std::move(result).value());
    });
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches cater_cont's (args, nargs, kwnames) form; the docstring's
// first line followed by "--" gives Python the text signature.
PyMethodDef cater_cont_def = {
    "cater_cont", py::fastcall(cater_cont), METH_FASTCALL | METH_KEYWORDS,
    "cater_cont(group_values, group_null, weights, target_values, target_null, non_target_values, "
    "non_target_null, n_cat, smoothing)\n--\n\n"
    "Categorize one numerical feature by weighted quantile cuts and build its correlation table.\n\n"
    "Value buffers hold 64-bit floats; the null masks are None or byte buffers (nonzero = null). Cuts are\n"
    "interpolated at the levels 1/n_cat ... (n_cat-1)/n_cat of the cumulative group weights; bins are\n"
    "right-closed; null and NaN rows of the target and non-target values get the missing bin's code."};

}  // namespace kelm::entry
