// cater_cat(group_values, weights, target_weights, target_values,
//           non_target_values, n_cat, missing_sentinel, smoothing) -> CatCaterResult
#include "cater/cat_cater.hpp"
#include "module/module.hpp"
#include "module/registry.hpp"

namespace kelm::entry {
namespace {

using namespace py;


PyObject* cat_mapping(const CatCaterData& d) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, label] : d.mapping) {
        Ref key = Ref::steal(str_object(name));
        if (!key) return nullptr;
        Ref value = Ref::steal(str_object(label));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return dict.release();
}
PyObject* cat_default(const CatCaterData& d) { return str_object(d.default_label); }
PyObject* cat_missing_label(const CatCaterData& d) { return optional_str(d.missing_label); }
PyObject* cat_target_codes(const CatCaterData& d) { return copy_encoded(d.target_codes); }
PyObject* cat_non_target_codes(const CatCaterData& d) { return copy_encoded(d.non_target_codes); }
PyObject* cat_corr(const CatCaterData& d) { return copy_corr_table(d.corr); }

const Getter cat_cater_result_getters[] = {
    {"mapping", getter<CatCaterData, cat_mapping>},
    {"default", getter<CatCaterData, cat_default>},
    {"missing_label", getter<CatCaterData, cat_missing_label>},
    {"target_codes", getter<CatCaterData, cat_target_codes>},
    {"non_target_codes", getter<CatCaterData, cat_non_target_codes>},
    {"corr", getter<CatCaterData, cat_corr>},
};

}  // namespace

py::ResultClass cat_cater_result_class({
    "builtins.CatCaterResult",
    "Result of categorizing a categorical feature.\n\n"
    "Holds the category-to-bin mapping (`mapping`, `default`, `missing_label`) as well as the bin codes of\n"
    "the target and non-target rows and their joint correlation table (`corr`).",
    cat_cater_result_getters,
    py::destroy_as<CatCaterData>,
});

namespace {

const py::Signature SIGNATURE{"cater_cat",
                              {"group_values", "weights", "target_weights", "target_values", "non_target_values",
                               "n_cat", "missing_sentinel", "smoothing"},
                              8};

// Element conversions work on a tuple copy of the list: converting a number
// may run Python code (__float__, __index__) that mutates the list, and the
// category texts are borrowed views that must outlive the whole call. The
// tuple holds every item; nothing can change it.
bool snapshot(PyObject* list, py::Ref& out) {
    out = py::Ref::steal(PyList_AsTuple(list));
    return static_cast<bool>(out);
}

bool to_categories(PyObject* list, py::Ref& held, std::vector<CatValue>& out) {
    if (!snapshot(list, held)) return false;
    const Py_ssize_t n = PyTuple_Size(held.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GetItem(held.get(), i);  // borrowed from the tuple
        if (item == Py_None) continue;
        std::string_view text;
        if (!py::to_str(item, text)) return false;
        out[static_cast<std::size_t>(i)] = text;
    }
    return true;
}

bool to_numbers(PyObject* list, std::vector<double>& out) {
    py::Ref held;
    if (!snapshot(list, held)) return false;
    const Py_ssize_t n = PyTuple_Size(held.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!py::to_f64(PyTuple_GetItem(held.get(), i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

bool is_list(PyObject* object, PyObject*&) { return py::check_list(object); }

PyObject* cater_cat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        PyObject* group_list = a[0];
        PyObject* weights_list = a[1];
        PyObject* target_weights_list = a[2];
        PyObject* target_list = a[3];
        PyObject* non_target_list = a[4];
        std::uint32_t n_cat = 0;
        std::string_view missing_sentinel;
        double smoothing = 0.0;
        if (!a.convert(0, group_list, is_list)) return nullptr;
        if (!a.convert(1, weights_list, is_list)) return nullptr;
        if (!a.convert(2, target_weights_list, is_list)) return nullptr;
        if (!a.convert(3, target_list, is_list)) return nullptr;
        if (!a.convert(4, non_target_list, is_list)) return nullptr;
        if (!a.convert(5, n_cat, py::to_u32)) return nullptr;
        if (!a.convert(6, missing_sentinel, py::to_str)) return nullptr;
        // The sentinel's text is a view into this str: keep it alive.
        py::Ref sentinel_held = py::Ref::borrow(a[6]);
        if (!a.convert(7, smoothing, py::to_f64)) return nullptr;

        py::Ref group_held;
        std::vector<CatValue> group;
        std::vector<double> weights, target_weights;
        if (!to_categories(group_list, group_held, group)) return nullptr;
        if (!to_numbers(weights_list, weights)) return nullptr;
        if (!to_numbers(target_weights_list, target_weights)) return nullptr;
        if (group.size() != weights.size() || group.size() != target_weights.size())
            return py::raise(value_error("group_values, weights and target_weights must have the same length"));

        Result<CatBins> bins = categorize_cat(group, weights, target_weights, n_cat, missing_sentinel);
        if (!bins.ok()) return py::raise(bins.error());

        py::Ref target_held, non_target_held;
        std::vector<CatValue> target, non_target;
        if (!to_categories(target_list, target_held, target)) return nullptr;
        if (!to_categories(non_target_list, non_target_held, non_target)) return nullptr;

        CatCaterData data;
        data.target_codes = bin_cat(target, bins.value());
        data.non_target_codes = bin_cat(non_target, bins.value());
        const CodeSpan target_columns[] = {data.target_codes};
        const CodeSpan non_target_columns[] = {data.non_target_codes};
        const std::uint32_t label_counts[] = {static_cast<std::uint32_t>(bins.value().label_list.size())};
        Result<CorrTable> corr = compute_corr(target_columns, non_target_columns, label_counts, smoothing);
        if (!corr.ok()) return py::raise(corr.error());
        data.corr = std::move(corr).value();
        data.mapping = std::move(bins.value().mapping);
        data.default_label = std::move(bins.value().default_label);
        data.missing_label = std::move(bins.value().missing_label);
        return py::wrap(cat_cater_result_class, std::move(data));
    });
}

}  // namespace

PyMethodDef cater_cat_def = {
    "cater_cat", py::fastcall(cater_cat), METH_FASTCALL | METH_KEYWORDS,
    "cater_cat(group_values, weights, target_weights, target_values, non_target_values, n_cat, "
    "missing_sentinel, smoothing)\n--\n\n"
    "Categorize one categorical feature and build its correlation table.\n\n"
    "Group categories (str, or None for null) are aggregated by row weight and target weight; categories\n"
    "holding a large share of the weight get bins of their own, the rest is cut into target-rate quantile\n"
    "bins. Nulls form the category named by `missing_sentinel`. Target and non-target rows are coded by\n"
    "the position of their label in the label list."};

}  // namespace kelm::entry
