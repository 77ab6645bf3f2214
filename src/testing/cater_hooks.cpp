// Hooks into the numerical kernel: integer columns and bitmap masks (which the
// public entry never passes), the pair sort, and in-process timings for the
// benchmark.
#include "cater/cater.hpp"
#include "base/cpu_features.hpp"
#include "cater/column_access.hpp"
#include "cater/exact_cuts.hpp"
#include "cater/group_order.hpp"
#include "cater/kernel_scratch.hpp"
#include "cater/pair_sort.hpp"
#include "cater/sorted_cuts.hpp"
#include "testing/test_hooks.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace kelm::testing {
namespace {

// A C-contiguous buffer of 8-byte items ('d' floats or 'q'/'l' integers) or
// bytes, held for the hook call.
struct Column {
    // The acquired buffer backs every span and view made from this Column, so those must not
    // outlive it.
    py::BufferView view;
    // True for the 'q' and 'l' formats, false for 'd'.
    bool is_int = false;
};

// Accepts only 8-byte items of format d, q or l in a C-contiguous buffer, after skipping one '<',
// '=' or '@' prefix. A missing format is treated as 'B', and any other prefix is left in place, so
// both fail the format test with a TypeError.
bool acquire(PyObject* object, Column& col) {
    if (!col.view.acquire(object)) return false;
    const Py_buffer& b = col.view.view();
    const char* f = b.format ? b.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (b.itemsize != 8 || (std::strcmp(f, "d") != 0 && std::strcmp(f, "q") != 0 && std::strcmp(f, "l") != 0) ||
        !PyBuffer_IsContiguous(&b, 'C')) {
        PyErr_SetString(PyExc_TypeError, "expected a contiguous float64 or int64 buffer");
        return false;
    }
    col.is_int = f[0] != 'd';
    return true;
}

// The length is the byte length divided by 8; a 24-byte buffer gives 3 values. The data is not
// copied, so the result points into col's buffer.
ColValues values_of(const Column& col) {
    const Py_buffer& b = col.view.view();
    std::size_t n = static_cast<std::size_t>(b.len / 8);
    if (col.is_int) return ColValues::int64({static_cast<const std::int64_t*>(b.buf), n});
    return ColValues::float64({static_cast<const double*>(b.buf), n});
}

// mask: None, a byte buffer, or ("bitmap", byte buffer, bit offset)
bool acquire_mask(PyObject* object, py::BufferView& view, NullMask& out) {
    // None means no mask and acquires no buffer.
    if (object == Py_None) {
        out = NullMask::none();
        return true;
    }
    PyObject* source = object;
    unsigned long long offset = 0;
    // A tuple selects the bitmap form. It is parsed as a str, then the buffer object, then the bit
    // offset as an unsigned long long.
    bool bitmap = PyTuple_Check(object);
    if (bitmap) {
        const char* tag = nullptr;
        if (!PyArg_ParseTuple(object, "sOK", &tag, &source, &offset)) return false;
    }
    if (!view.acquire(source)) return false;
    const Py_buffer& b = view.view();
    // Both forms need a C-contiguous buffer of single-byte items.
    if (b.itemsize != 1 || !PyBuffer_IsContiguous(&b, 'C')) {
        PyErr_SetString(PyExc_TypeError, "expected a contiguous byte buffer");
        return false;
    }
    const auto* data = static_cast<const std::uint8_t*>(b.buf);
    // The bitmap form keeps only the start pointer and bit offset. The byte form records the
    // buffer length, which the hooks below compare with the values.
    out = bitmap ? NullMask::bitmap(data, offset) : NullMask::bytes({data, static_cast<std::size_t>(b.len)});
    return true;
}

// Holds one column together with its mask. The mask's buffer view is kept alongside so the
// NullMask pointer stays backed for the call.
struct Side {
    Column values;
    py::BufferView mask_view;
    NullMask mask;
};

// side: (values, mask)
bool acquire_side(PyObject* object, Side& side) {
    PyObject* values = nullptr;
    PyObject* mask = nullptr;
    if (!PyArg_ParseTuple(object, "OO", &values, &mask)) return false;
    return acquire(values, side.values) && acquire_mask(mask, side.mask_view, side.mask);
}

// Acquires a float64-only column. Besides weights, this is used for cut lists and for the sort
// hooks' values.
bool acquire_weights(PyObject* object, Column& col) {
    if (!acquire(object, col)) return false;
    if (col.is_int) {
        PyErr_SetString(PyExc_TypeError, "weights must be float64");
        return false;
    }
    return true;
}

// Reads the buffer as doubles. Every caller passes a Column that went through acquire_weights, so
// the format is 'd'.
std::span<const double> floats_of(const Column& col) {
    const Py_buffer& b = col.view.view();
    return {static_cast<const double*>(b.buf), static_cast<std::size_t>(b.len / 8)};
}

// cont_kernel((group, mask), weights, (target, mask), (non_target, mask), n_cat, smoothing)
//   -> (cuts, labels, missing_label, target_codes, non_target_codes, corr)
PyObject* cont_kernel(PyObject*, PyObject* args) {
    // Acquires the buffers in argument order and stops at the first failure. It then runs the
    // kernel on the borrowed columns, with no lengths compared here, and builds a six-tuple from
    // its data. N in the format hands over each new reference.
    return py::guarded([&]() -> PyObject* {
        PyObject *group_obj, *weights_obj, *target_obj, *non_target_obj;
        unsigned int n_cat = 0;
        double smoothing = 0.0;
        if (!PyArg_ParseTuple(args, "OOOOId", &group_obj, &weights_obj, &target_obj, &non_target_obj, &n_cat,
                              &smoothing))
            return nullptr;
        Side group, target, non_target;
        Column weights;
        if (!acquire_side(group_obj, group) || !acquire_weights(weights_obj, weights) ||
            !acquire_side(target_obj, target) || !acquire_side(non_target_obj, non_target))
            return nullptr;
        Result<ContCaterData> r =
            cont_cater_kernel(values_of(group.values), group.mask, floats_of(weights), values_of(target.values),
                              target.mask, values_of(non_target.values), non_target.mask, n_cat, smoothing);
        if (!r.ok()) return py::raise(r.error());
        const ContCaterData& d = r.value();
        return Py_BuildValue("(NNNNNN)", py::float_list(d.cuts), py::str_list(d.labels),
                             py::optional_str(d.missing_label), py::u32_list(d.target_codes),
                             py::u32_list(d.non_target_codes), py::copy_corr_table(d.corr));
    });
}

// bin_cont((values, mask), cuts, n_labels, missing_code) -> codes: binning by
// any cut list (the kernel only ever hands over the ones its walk gives).
PyObject* bin_cont_hook(PyObject*, PyObject* args) {
    // Cuts go through acquire_weights, so they must be float64.
    return py::guarded([&]() -> PyObject* {
        PyObject *values_obj, *cuts_obj;
        unsigned int n_labels = 0, missing_code = 0;
        if (!PyArg_ParseTuple(args, "OOII", &values_obj, &cuts_obj, &n_labels, &missing_code)) return nullptr;
        Side side;
        Column cuts;
        if (!acquire_side(values_obj, side) || !acquire_weights(cuts_obj, cuts)) return nullptr;
        const ColValues values = values_of(side.values);
        // Only a byte mask carries a length to compare; a bitmap mask is used as given.
        if (side.mask.kind == NullMask::Kind::Bytes && side.mask.length != values.length) {
            PyErr_SetString(PyExc_ValueError, "values and mask differ in length");
            return nullptr;
        }
        return py::u32_list(bin_cont(values, side.mask, floats_of(cuts), n_labels, missing_code));
    });
}

// Pairs each value's total-order key with its weight. Weights are indexed by the values'
// positions, and acquire_pair_columns checks that the two have equal length before sort_pairs and
// the timing hook use them.
std::vector<cater::KeyedPair> keyed_pairs(std::span<const double> values, std::span<const double> weights) {
    std::vector<cater::KeyedPair> pairs(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) pairs[i] = {total_order_key(values[i]), weights[i]};
    return pairs;
}

// The finite range the kernel passes to the sort along with the pairs.
cater::ValueRange finite_range(std::span<const double> values) {
    // Infinities and NaN are skipped, so with no finite value the range keeps ValueRange's initial
    // bounds.
    cater::ValueRange range;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        range.lo = std::min(range.lo, v);
        range.hi = std::max(range.hi, v);
    }
    return range;
}

// kernel_cuts((group, mask), weights, n_cat, route) -> (cuts, has_missing), or
// None when the route does not take these weights ("exact" with weights
// that are not whole). Routes: "exact", "sorted", "collected" (the plain
// reference), "shared_buckets", "shared_sorted" (a shared group order of
// that depth; None when the column cannot be shared).
PyObject* kernel_cuts(PyObject*, PyObject* args) {
    // Checks lengths, then runs one cut-finding route on the same inputs and returns its cuts with
    // a missing flag. The route outputs can then be compared against the collected reference.
    return py::guarded([&]() -> PyObject* {
        PyObject *group_obj, *weights_obj;
        unsigned int n_cat = 0;
        const char* route = nullptr;
        if (!PyArg_ParseTuple(args, "OOIs", &group_obj, &weights_obj, &n_cat, &route)) return nullptr;
        Side group;
        Column weights;
        if (!acquire_side(group_obj, group) || !acquire_weights(weights_obj, weights)) return nullptr;
        const ColValues values = values_of(group.values);
        const std::span<const double> w = floats_of(weights);
        // Values, weights and any byte mask must agree in length. A bitmap mask is not checked.
        if (values.length != w.size() ||
            (group.mask.kind == NullMask::Kind::Bytes && group.mask.length != values.length)) {
            PyErr_SetString(PyExc_ValueError, "group, mask and weights differ in length");
            return nullptr;
        }
        const std::string_view name(route);
        std::vector<double> cuts;
        bool saw_nan = false;
        Status status;
        // As around every kernel call: the routes' work arrays are leased.
        std::optional<cater::ScratchCall> scratch(std::in_place);
        if (name == "exact") {
            cater::ExactScan scan;
            Result<cater::ExactOutcome> outcome = cater::exact_cuts(values, group.mask, w, n_cat, cuts, scan);
            if (!outcome.ok()) return py::raise(outcome.error());
            // The exact route declines weights that are not whole, and that refusal is reported as
            // None rather than an error.
            if (outcome.value() == cater::ExactOutcome::NotExact) Py_RETURN_NONE;
            saw_nan = scan.saw_nan;
        } else if (name == "sorted") {
            status = cater::sorted_cuts(values, group.mask, w, n_cat, cuts, saw_nan);
        } else if (name == "collected") {
            status = cater::collected_cuts(values, group.mask, w, n_cat, cuts, saw_nan);
        } else if (name == "shared_buckets" || name == "shared_sorted") {
            const auto depth = name == "shared_buckets" ? cater::GroupOrder::Depth::Buckets
                                                        : cater::GroupOrder::Depth::Sorted;
            std::optional<cater::GroupOrder> order = cater::GroupOrder::build(values, group.mask, depth);
            // When the column cannot get a shared order, the hook returns None, matching the exact
            // route's refusal.
            if (!order) Py_RETURN_NONE;
            status = order->cuts(w, n_cat, cuts);
            saw_nan = order->has_missing();
        } else {
            PyErr_SetString(PyExc_ValueError, "unknown route");
            return nullptr;
        }
        // The lease ends before a route's error is raised or any Python list is built.
        scratch.reset();
        if (!status.ok()) return py::raise(status.error());
        // Missing rows are either NaN values seen by the route or null rows of the mask.
        const bool has_missing = saw_nan || cater::has_null_rows(group.mask);
        // O adds its own reference to Py_True or Py_False, while N hands over the new cut list.
        return Py_BuildValue("(NO)", py::float_list(cuts), has_missing ? Py_True : Py_False);
    });
}

// Both columns must be float64 with equal element counts.
bool acquire_pair_columns(PyObject* values_obj, PyObject* weights_obj, Column& values, Column& weights) {
    if (!acquire_weights(values_obj, values) || !acquire_weights(weights_obj, weights)) return false;
    if (floats_of(values).size() != floats_of(weights).size()) {
        PyErr_SetString(PyExc_ValueError, "values and weights differ in length");
        return false;
    }
    return true;
}

// sort_pairs(values, weights) -> (sorted values, their weights)
PyObject* sort_pairs(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject *values_obj, *weights_obj;
        if (!PyArg_ParseTuple(args, "OO", &values_obj, &weights_obj)) return nullptr;
        Column values, weights;
        if (!acquire_pair_columns(values_obj, weights_obj, values, weights)) return nullptr;
        // Keys go into a fresh vector, and a second vector of the same size is the sort's work
        // space.
        std::vector<cater::KeyedPair> pairs = keyed_pairs(floats_of(values), floats_of(weights));
        std::vector<cater::KeyedPair> scratch(pairs.size());
        // Held across the sort, as around kernel calls.
        const cater::ScratchCall call;
        std::span<const cater::KeyedPair> sorted =
            cater::sort_pairs(pairs, scratch, finite_range(floats_of(values)));
        std::vector<double> sorted_values(sorted.size()), sorted_weights(sorted.size());
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            // Turns each sorted key back into a double for the returned list.
            sorted_values[i] = value_of_key(sorted[i].key);
            sorted_weights[i] = sorted[i].weight;
        }
        return Py_BuildValue("(NN)", py::float_list(sorted_values), py::float_list(sorted_weights));
    });
}

// Runs `run` `repeats` times and keeps the fastest steady-clock duration in nanoseconds. With
// repeats 0 nothing runs and the result is infinity.
template <class F>
double min_ns(unsigned repeats, F run) {
    double best = std::numeric_limits<double>::infinity();
    for (unsigned i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        auto stop = std::chrono::steady_clock::now();
        best = std::min(best, static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()));
    }
    return best;
}

// time_sort_pairs(values, weights, repeats) -> best ns of keying and sorting the pairs
PyObject* time_sort_pairs(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject *values_obj, *weights_obj;
        unsigned int repeats = 1;
        if (!PyArg_ParseTuple(args, "OOI", &values_obj, &weights_obj, &repeats)) return nullptr;
        Column values, weights;
        if (!acquire_pair_columns(values_obj, weights_obj, values, weights)) return nullptr;
        // As the kernel does it: keys into storage kept between calls, then the sort.
        const std::span<const double> v = floats_of(values), w = floats_of(weights);
        // The arrays start uninitialized. Each timed run rewrites every pair before sorting, so
        // every repetition sorts the same input.
        auto pairs = std::make_unique_for_overwrite<cater::KeyedPair[]>(v.size());
        auto scratch = std::make_unique_for_overwrite<cater::KeyedPair[]>(v.size());
        // The range is computed once, outside the timed code, so only keying and sorting are
        // measured.
        const cater::ValueRange range = finite_range(v);
        const cater::ScratchCall call;
        double ns = min_ns(repeats, [&] {
            for (std::size_t i = 0; i < v.size(); ++i) pairs[i] = {total_order_key(v[i]), w[i]};
            cater::sort_pairs({pairs.get(), v.size()}, {scratch.get(), v.size()}, range);
        });
        return PyFloat_FromDouble(ns);
    });
}

// time_cont_kernel(group, weights, target, non_target, n_cat, repeats) -> best ns
// of one kernel call over float64 columns without masks
PyObject* time_cont_kernel(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject *group_obj, *weights_obj, *target_obj, *non_target_obj;
        unsigned int n_cat = 0, repeats = 1;
        if (!PyArg_ParseTuple(args, "OOOOII", &group_obj, &weights_obj, &target_obj, &non_target_obj, &n_cat,
                              &repeats))
            return nullptr;
        Column group, weights, target, non_target;
        if (!acquire(group_obj, group) || !acquire_weights(weights_obj, weights) || !acquire(target_obj, target) ||
            !acquire(non_target_obj, non_target))
            return nullptr;
        // An error from any repetition is kept, and the last failing repetition's error is raised
        // once timing ends. The timing itself is then discarded.
        Status failed;
        double ns = min_ns(repeats, [&] {
            // Masks are always none and smoothing is 0.0, and the column lengths are passed as
            // given.
            Result<ContCaterData> r = cont_cater_kernel(values_of(group), NullMask::none(), floats_of(weights),
                                                        values_of(target), NullMask::none(), values_of(non_target),
                                                        NullMask::none(), n_cat, 0.0);
            if (!r.ok()) failed = r.error();
        });
        if (!failed.ok()) return py::raise(failed.error());
        return PyFloat_FromDouble(ns);
    });
}

// category_text_index([(text, hash), ...]) -> (texts, entry of each item):
// the entries CategoryTextIndex gives texts with the hashes given
PyObject* category_text_index(PyObject*, PyObject* args) {
    // Feeds each (text, hash) item into a fresh index over an empty column, in list order. It
    // returns the column's texts and the entry given to each item.
    return py::guarded([&]() -> PyObject* {
        PyObject* items = nullptr;
        // O! requires an actual list object. Each item must parse as a str and an unsigned
        // integer, with s# giving the text's UTF-8 bytes and their length.
        if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &items)) return nullptr;
        CategoryColumn column;
        CategoryTextIndex index(column);
        std::vector<std::uint32_t> entries;
        for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
            const char* text = nullptr;
            Py_ssize_t size = 0;
            unsigned long long hash = 0;
            if (!PyArg_ParseTuple(PyList_GetItem(items, i), "s#K", &text, &size, &hash)) return nullptr;
            // The hash is taken from the item rather than computed, so the index sees exactly the
            // pairing of text and hash the caller gave.
            entries.push_back(index.find_or_add({text, static_cast<std::size_t>(size)}, hash));
        }
        // Copies the column's texts into strings so str_list can take them as a span.
        std::vector<std::string> texts(column.texts.begin(), column.texts.end());
        return Py_BuildValue("(NN)", py::str_list(texts), py::u32_list(entries));
    });
}

// vector_isa() -> "avx512", "avx2" or "base": the set the kernels run
PyObject* vector_isa(PyObject*, PyObject*) {
    // Reports the same cpu::isa() result that picks the Hellinger variant in the scorer. Any value
    // outside the listed cases also yields "base".
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return PyUnicode_FromString("avx512");
        case cpu::Isa::Avx2: return PyUnicode_FromString("avx2");
        case cpu::Isa::Base: break;
    }
    return PyUnicode_FromString("base");
}

}  // namespace

// The entry with a null name ends the table.
PyMethodDef cater_hooks[] = {
    {"vector_isa", vector_isa, METH_NOARGS, nullptr},
    {"category_text_index", category_text_index, METH_VARARGS, nullptr},
    {"cont_kernel", cont_kernel, METH_VARARGS, nullptr},
    {"sort_pairs", sort_pairs, METH_VARARGS, nullptr},
    {"kernel_cuts", kernel_cuts, METH_VARARGS, nullptr},
    {"bin_cont", bin_cont_hook, METH_VARARGS, nullptr},
    {"time_sort_pairs", time_sort_pairs, METH_VARARGS, nullptr},
    {"time_cont_kernel", time_cont_kernel, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
