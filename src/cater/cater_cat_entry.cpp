// cater_cat(group_values, weights, target_weights, target_values,
//           non_target_values, n_cat, missing_sentinel, smoothing) -> CatCaterResult
#include "cater/cater.hpp"
#include "module/module.hpp"
#include "module/registry.hpp"
#include "base/thread_cache.hpp"

#include <utility>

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

// Parameter positions, in signature order.
enum class Param : std::size_t {
    GROUP_VALUES,
    WEIGHTS,
    TARGET_WEIGHTS,
    TARGET_VALUES,
    NON_TARGET_VALUES,
    N_CAT,
    MISSING_SENTINEL,
    SMOOTHING,
    COUNT,
};

const py::Signature SIGNATURE{"cater_cat",
    {"group_values", "weights", "target_weights", "target_values", "non_target_values", "n_cat",
     "missing_sentinel", "smoothing"},
    py::position(Param::COUNT)};

// Category texts are borrowed views into str items. Converting a str runs no
// Python code (and allocates no Python object), so a sequence cannot change
// while its texts are read, and the views stay valid while nothing mutates it.
// Equal texts share one entry, so everything downstream works per distinct
// category rather than per row:
//  - rows holding the same str object (lists built from a small vocabulary)
//    are caught by identity, far cheaper than text; lists whose rows are
//    distinct objects (as frames hand them out) would only fill that map, so
//    it is given up once most rows have been new;
//  - other rows are found by text, keyed by the hash the str object caches
//    (computed once per object; exact str only, whose hash runs no Python
//    code). Instances of str subclasses get an entry each.
bool to_categories(PyObject* sequence, CategoryColumn& out) {
    constexpr Py_ssize_t PROBE_ROWS = 4096;
    const bool is_tuple = PyTuple_Check(sequence);
    const Py_ssize_t n = is_tuple ? PyTuple_Size(sequence) : PyList_Size(sequence);
    out.texts.clear();
    out.rows.resize(static_cast<std::size_t>(n));
    boost::unordered_flat_map<PyObject*, std::uint32_t> text_of_object;
    CategoryTextIndex by_text(out);
    bool by_identity = true;
    PyObject* last_object = nullptr;
    std::uint32_t last_text = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = is_tuple ? PyTuple_GetItem(sequence, i) : PyList_GetItem(sequence, i);  // borrowed
        if (item == nullptr) return false;
        std::uint32_t text = CategoryColumn::NULL_ROW;
        if (item == last_object) {
            text = last_text;
        } else if (item != Py_None) {
            auto add_text = [&]() {
                if (Py_IS_TYPE(item, &PyUnicode_Type)) {
                    const Py_hash_t hash = PyObject_Hash(item);
                    if (hash == -1 && PyErr_Occurred()) return false;
                    Py_ssize_t size = 0;
                    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
                    if (data == nullptr) return false;
                    text = by_text.find_or_add(std::string_view(data, static_cast<std::size_t>(size)),
                                               static_cast<std::size_t>(hash));
                    return true;
                }
                std::string_view view;
                if (!py::to_str(item, view)) return false;
                text = static_cast<std::uint32_t>(out.texts.size());
                out.texts.push_back(view);
                return true;
            };
            if (by_identity) {
                auto [it, inserted] = text_of_object.try_emplace(item, 0);
                if (inserted) {
                    if (!add_text()) return false;
                    it->second = text;
                } else {
                    text = it->second;
                }
                if (i == PROBE_ROWS && text_of_object.size() * 2 > static_cast<std::size_t>(PROBE_ROWS)) {
                    by_identity = false;
                    text_of_object = {};
                }
            } else if (!add_text()) {
                return false;
            }
            last_object = item;
            last_text = text;
        }
        out.rows[static_cast<std::size_t>(i)] = text;
    }
    return true;
}

// Converts a list of numbers. Floats (subclasses included) and exact ints
// convert without running Python code; anything else may run __float__ or
// __index__, which can mutate any list: `before_foreign_code` is called first
// (once), such an item is held while it converts, and the bound is re-read
// every step.
template <class BeforeForeignCode>
bool to_numbers(PyObject* list, std::vector<double>& out, BeforeForeignCode before_foreign_code) {
    out.clear();
    out.reserve(static_cast<std::size_t>(PyList_Size(list)));
    // The last float subclass seen (a NumPy float64): its instances skip the
    // subtype walk. Forgotten whenever foreign code runs, which could free it.
    PyTypeObject* float_subclass = &PyFloat_Type;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
        PyObject* item = PyList_GetItem(list, i);
        if (item == nullptr) return false;
        double value = 0.0;
        if (Py_IS_TYPE(item, float_subclass) || PyFloat_Check(item)) {
            float_subclass = Py_TYPE(item);
            // A float, or an instance of a float subclass (a NumPy float64):
            // the value is read from the object, no __float__ runs.
            value = PyFloat_AsDouble(item);
        } else if (PyLong_CheckExact(item)) {
            value = PyLong_AsDouble(item);
            if (value == -1.0 && PyErr_Occurred()) return false;
        } else {
            py::Ref held = py::Ref::borrow(item);
            float_subclass = &PyFloat_Type;
            if (!before_foreign_code() || !py::to_f64(held.get(), value)) return false;
        }
        out.push_back(value);
    }
    return true;
}

// The call's working arrays. They live only for the call but are kept per
// thread between calls (within the thread's cap, base/thread_cache.hpp):
// fresh multi-megabyte arrays would page-fault on every call. A __float__ may
// call cater_cat again on the same thread; the lease gives such a nested call
// arrays of its own.
struct WorkArrays {
    CategoryColumn group, target, non_target;
    std::vector<double> weights, target_weights;

    std::size_t bytes() const {
        using memory::capacity_bytes;
        std::size_t total = capacity_bytes(weights) + capacity_bytes(target_weights);
        for (const CategoryColumn* c : {&group, &target, &non_target})
            total += capacity_bytes(c->texts) + capacity_bytes(c->rows);
        return total;
    }
    // Texts are views into this call's str objects: never keep them.
    void end_use() {
        for (CategoryColumn* c : {&group, &target, &non_target}) c->texts.clear();
    }
};

bool is_list(PyObject* object, PyObject*&) { return py::check_list(object); }

PyObject* cater_cat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        PyObject* group_list = a.get<Param::GROUP_VALUES>();
        PyObject* weights_list = a.get<Param::WEIGHTS>();
        PyObject* target_weights_list = a.get<Param::TARGET_WEIGHTS>();
        PyObject* target_list = a.get<Param::TARGET_VALUES>();
        PyObject* non_target_list = a.get<Param::NON_TARGET_VALUES>();
        std::uint32_t n_cat = 0;
        std::string_view missing_sentinel;
        double smoothing = 0.0;
        if (!a.convert<Param::GROUP_VALUES>(group_list, is_list)) return nullptr;
        if (!a.convert<Param::WEIGHTS>(weights_list, is_list)) return nullptr;
        if (!a.convert<Param::TARGET_WEIGHTS>(target_weights_list, is_list)) return nullptr;
        if (!a.convert<Param::TARGET_VALUES>(target_list, is_list)) return nullptr;
        if (!a.convert<Param::NON_TARGET_VALUES>(non_target_list, is_list)) return nullptr;
        if (!a.convert<Param::N_CAT>(n_cat, py::to_u32)) return nullptr;
        if (!a.convert<Param::MISSING_SENTINEL>(missing_sentinel, py::to_str)) return nullptr;
        // The sentinel's text is a view into this str: keep it alive.
        py::Ref sentinel_held = py::Ref::borrow(a.get<Param::MISSING_SENTINEL>());
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;

        // The group's texts are views into its str items and must outlive the
        // number conversions. Exact numbers run no Python code; before the
        // first one that may (a __float__ could mutate the group list), the
        // texts are read again from a tuple copy that no Python code can change.
        thread_cache::Lease<WorkArrays> lease;
        CategoryColumn& group = lease->group;
        std::vector<double>& weights = lease->weights;
        std::vector<double>& target_weights = lease->target_weights;
        if (!to_categories(group_list, group)) return nullptr;
        py::Ref group_held;
        auto pin_group = [&] {
            if (group_held) return true;
            group_held = py::Ref::steal(PyList_AsTuple(group_list));
            return group_held && to_categories(group_held.get(), group);
        };
        if (!to_numbers(weights_list, weights, pin_group)) return nullptr;
        if (!to_numbers(target_weights_list, target_weights, pin_group)) return nullptr;
        if (group.rows.size() != weights.size() || group.rows.size() != target_weights.size())
            return py::raise(value_error("group_values, weights and target_weights must have the same length"));

        Result<CatBins> bins = categorize_cat(group, weights, target_weights, n_cat, missing_sentinel);
        if (!bins.ok()) return py::raise(bins.error());

        // Rejected before converting: the codes of a side this long could not be counted.
        const std::pair<PyObject*, const char*> sides[] = {{target_list, "target"}, {non_target_list, "non_target"}};
        for (const auto& [list, side] : sides) {
            Status rows = check_side_rows(static_cast<std::uint64_t>(PyList_Size(list)), side);
            if (!rows.ok()) return py::raise(rows.error());
        }
        CategoryColumn& target = lease->target;
        CategoryColumn& non_target = lease->non_target;
        if (!to_categories(target_list, target)) return nullptr;
        if (!to_categories(non_target_list, non_target)) return nullptr;

        Result<CatCaterData> data = cat_cater_table(std::move(bins).value(), target, non_target, smoothing);
        if (!data.ok()) return py::raise(data.error());
        return py::wrap(cat_cater_result_class, std::move(data).value());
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
