// corr_table(target, non_target, label_counts, smoothing) -> CorrTable
#include "module/module.hpp"

namespace kelm::entry {
namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    TARGET,
    NON_TARGET,
    LABEL_COUNTS,
    SMOOTHING,
    COUNT,
};

const py::Signature SIGNATURE{"corr_table",
    {"target", "non_target", "label_counts", "smoothing"},
    py::position(Param::COUNT)};

bool to_encoded_list(PyObject* object, std::vector<py::Ref>& out) { return py::to_sequence(object, out, py::to_encoded); }
bool to_label_counts(PyObject* object, std::vector<std::uint32_t>& out) {
    return py::to_sequence(object, out, py::to_u32);
}

PyObject* corr_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        std::vector<py::Ref> target, non_target;  // keep the series alive for the call
        std::vector<std::uint32_t> label_counts;
        double smoothing = 0.0;
        if (!a.convert<Param::TARGET>(target, to_encoded_list)) return nullptr;
        if (!a.convert<Param::NON_TARGET>(non_target, to_encoded_list)) return nullptr;
        if (!a.convert<Param::LABEL_COUNTS>(label_counts, to_label_counts)) return nullptr;
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;

        // The series are read in place; the interpreter lock stays held.
        const std::vector<CodeSpan> target_codes = py::code_spans(target);
        const std::vector<CodeSpan> non_target_codes = py::code_spans(non_target);

        // No feature, unequal feature counts, unequal series lengths within a
        // side or a label_counts list of the wrong length never reach the
        // counting.
        Status shape = check_count_inputs(target_codes, non_target_codes, label_counts);
        if (!shape.ok()) return py::raise(shape.error());

        Result<CorrTable> table = compute_corr(target_codes, non_target_codes, label_counts, smoothing);
        if (!table.ok()) return py::raise(table.error());
        return py::new_corr_table(std::move(table).value());
    });
}

}  // namespace

PyMethodDef corr_table_def = {
    "corr_table", py::fastcall(corr_table), METH_FASTCALL | METH_KEYWORDS,
    "corr_table(target, non_target, label_counts, smoothing)\n--\n\n"
    "Build the correlation table of one or more encoded features.\n\n"
    "`target` and `non_target` hold one Encoded series per feature (same feature order); `label_counts`\n"
    "gives each feature's number of labels (valid codes 0..label count). Rows are the non-empty joint\n"
    "cells in ascending code order; `smoothing` > 0 adds the Laplace-smoothed share columns."};

}  // namespace kelm::entry
