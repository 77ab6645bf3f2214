// Hooks into cell counting, the scratch pool, cell keys and the scoring
// functions, for tests and benchmarks.
#include "base/cpu_features.hpp"
#include "corr/corr.hpp"
#include "corr/counting.hpp"
#include "corr/scratch_pool.hpp"
#include "score/families.hpp"
#include "score/score.hpp"
#include "testing/test_hooks.hpp"
#include "trace/trace.hpp"

#include <algorithm>
#include <cstring>

namespace kelm::testing {
namespace {

// A code column from a list of ints or a buffer of 4-byte unsigned items
// (numpy uint32), copied.
bool to_codes(PyObject* object, Codes& out) {
    // Any object exposing the buffer protocol takes this path, even if it is also a sequence;
    // everything else is read item by item with to_u32.
    if (PyObject_CheckBuffer(object)) {
        py::BufferView view;
        if (!view.acquire(object)) return false;
        const Py_buffer& b = view.view();
        // Under the buffer protocol a null format means unsigned bytes, read here as "B", which
        // then fails the uint32 check below.
        const char* format = b.format == nullptr ? "B" : b.format;
        // One leading native, standard or little-endian marker is skipped, so "<I" and "=I" pass
        // like "I"; a big-endian ">I" keeps its marker and is rejected.
        if (*format == '@' || *format == '=' || *format == '<') ++format;
        // Both "I" and "L" pass because itemsize is required to be 4 alongside them.
        if (b.itemsize != 4 || (std::strcmp(format, "I") != 0 && std::strcmp(format, "L") != 0)) {
            PyErr_SetString(PyExc_TypeError, "code buffers must hold uint32 items");
            return false;
        }
        out.resize(py::item_count(b));
        // PyBuffer_ToContiguous copies b.len bytes in C order, which also gathers strided views
        // such as a sliced numpy array; an empty buffer skips the copy and succeeds.
        return out.empty() || PyBuffer_ToContiguous(out.data(), &b, b.len, 'C') == 0;
    }
    return py::to_sequence(object, out, py::to_u32);
}

// Each item of the outer sequence becomes one copied column through to_codes.
bool to_columns(PyObject* object, std::vector<Codes>& out) { return py::to_sequence(object, out, to_codes); }

std::vector<CodeSpan> spans_of(const std::vector<Codes>& columns) {
    // The spans point into the column vectors, so those vectors must outlive the spans and must
    // not be resized while the spans are used.
    return std::vector<CodeSpan>(columns.begin(), columns.end());
}

// The (target, non_target, label_counts) arguments of the counting hooks,
// copied, with span views of the columns.
struct CountInputs {
    // The spans below view these vectors, so a CountInputs must stay in place, unchanged, while
    // its spans are passed on.
    std::vector<Codes> target, non_target;
    std::vector<std::uint32_t> label_counts;
    std::vector<CodeSpan> target_spans, non_target_spans;

    // Fails at the first input that does not convert, with the Python error already set; the spans
    // are built only after all three conversions succeed.
    bool convert(PyObject* target_obj, PyObject* non_target_obj, PyObject* counts_obj) {
        if (!to_columns(target_obj, target) || !to_columns(non_target_obj, non_target) ||
            !py::to_sequence(counts_obj, label_counts, py::to_u32))
            return false;
        target_spans = spans_of(target);
        non_target_spans = spans_of(non_target);
        return true;
    }
};

bool to_pairs(PyObject* object, std::vector<CellPair>& out) {
    return py::to_sequence(object, out, [](PyObject* item, CellPair& pair) {
        unsigned int nt = 0, t = 0;
        // Each item must be a 2-tuple given as (non_target, target), matching CellPair's field
        // order.
        if (!PyArg_ParseTuple(item, "II", &nt, &t)) return false;
        pair = CellPair{nt, t};
        return true;
    });
}

PyObject* codes_tuple(CodeSpan codes) {
    // The Ref owns the tuple, so an early return on a failed item conversion frees the partly
    // filled tuple.
    py::Ref tuple = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(codes.size())));
    if (!tuple) return nullptr;
    for (std::size_t j = 0; j < codes.size(); ++j) {
        PyObject* item = PyLong_FromUnsignedLong(codes[j]);
        if (item == nullptr) return nullptr;
        // PyTuple_SetItem takes over the reference to item, so it is not released here.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(j), item);
    }
    return tuple.release();
}

PyObject* cell_row(CodeSpan codes, CellPair pair) {
    py::Ref key = py::Ref::steal(codes_tuple(codes));
    if (!key) return nullptr;
    // "(OII)" adds its own reference to key and the Ref drops the one made here; e.g. codes {1, 0}
    // with pair {3, 5} yields ((1, 0), 3, 5).
    return Py_BuildValue("(OII)", key.get(), pair.non_target, pair.target);
}

const char* form_name(counting::SparseForm form) {
    switch (form) {
        case counting::SparseForm::ObservedDense: return "observed_dense";
        case counting::SparseForm::Buckets: return "buckets";
        case counting::SparseForm::RadixSort: return "radix_sort";
        case counting::SparseForm::SmallSort: return "small_sort";
        case counting::SparseForm::WideMap: return "wide_map";
    }
    // Reached only for a value outside the five named forms.
    return "?";
}

// count_cells(target, non_target, label_counts, release="recycle") -> dict
//   layout: "dense" | "sparse"; cells: [(codes, nt, t)] in ascending order;
//   dense: target, non_target (the raw arrays), radices, flagged (bool);
//   sparse: form (how the sorted cells were counted). release (dense only): "recycle" reads the arrays and
//   hands them back with recycle_scratch (target first), "drain" walks them
//   with drain_dense, "drop" frees them.
PyObject* hook_count_cells(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj, *counts_obj;
    const char* release = "recycle";
    // release defaults to "recycle"; on the dense path any string other than "drain" or "recycle"
    // behaves as "drop", and the sparse path ignores it.
    if (!PyArg_ParseTuple(args, "OOO|s", &target_obj, &non_target_obj, &counts_obj, &release)) return nullptr;
    CountInputs in;
    if (!in.convert(target_obj, non_target_obj, counts_obj)) return nullptr;
    Result<CellCounts> counted = count_cells(in.target_spans, in.non_target_spans, in.label_counts);
    if (!counted.ok()) return py::raise(counted.error());

    py::Ref result = py::Ref::steal(PyDict_New());
    py::Ref cells = py::Ref::steal(PyList_New(0));
    if (!result || !cells) return nullptr;
    // One slot per feature (target column); decode_cell and the sparse copy both refill it before
    // each row is built from it.
    std::vector<std::uint32_t> codes(in.target.size());
    auto add_cell = [&](CellPair pair) {
        py::Ref row = py::Ref::steal(cell_row(codes, pair));
        return row && PyList_Append(cells.get(), row.get()) == 0;
    };

    if (auto* dense = std::get_if<DenseCounts>(&counted.value())) {
        // decode_cell turns a flat cell index back into one code per feature using the radices.
        auto decode = [&](std::uint64_t cell) { decode_cell(cell, dense->radices, codes); };
        py::Ref raw_target = py::Ref::steal(py::u32_list(dense->target));
        py::Ref raw_non_target = py::Ref::steal(py::u32_list(dense->non_target));
        py::Ref radices = py::Ref::steal(py::u64_list(dense->radices));
        if (!raw_target || !raw_non_target || !radices) return nullptr;
        // The raw arrays are copied into lists before drain_dense walks them or recycle_scratch
        // takes them; "flagged" is True when touched_blocks has any entry.
        if (PyDict_SetItemString(result.get(), "layout", py::Ref::steal(PyUnicode_FromString("dense")).get()) != 0 ||
            PyDict_SetItemString(result.get(), "target", raw_target.get()) != 0 ||
            PyDict_SetItemString(result.get(), "non_target", raw_non_target.get()) != 0 ||
            PyDict_SetItemString(result.get(), "radices", radices.get()) != 0 ||
            PyDict_SetItemString(result.get(), "flagged", dense->touched_blocks.empty() ? Py_False : Py_True) != 0)
            return nullptr;
        if (std::strcmp(release, "drain") == 0) {
            bool ok = true;
            // Once a row fails, ok stays false so the remaining visits append nothing, and the
            // failure is returned after the walk.
            drain_dense(*dense, [&](std::uint32_t cell, CellPair pair) {
                decode(cell);
                ok = ok && add_cell(pair);
            });
            if (!ok) return nullptr;
        } else {
            // Every cell index is scanned upward, so the rows come out in ascending cell order.
            for (std::size_t cell = 0; cell < dense->target.size(); ++cell) {
                CellPair pair{dense->non_target[cell], dense->target[cell]};
                // A cell where both counts are zero gets no row.
                if ((pair.non_target | pair.target) == 0) continue;
                decode(cell);
                if (!add_cell(pair)) return nullptr;
            }
            if (std::strcmp(release, "recycle") == 0) {
                // The target array goes back first, as the release="recycle" description requires;
                // both are moved out, so dense no longer holds them.
                recycle_scratch(std::move(dense->target));
                recycle_scratch(std::move(dense->non_target));
            }
        }
    } else {
        const SortedCells& sorted = std::get<SortedCells>(counted.value());
        // The form name comes from a separate sparse_form call on the same spans.
        const char* form = form_name(counting::sparse_form(in.target_spans, in.non_target_spans));
        if (PyDict_SetItemString(result.get(), "layout", py::Ref::steal(PyUnicode_FromString("sparse")).get()) != 0 ||
            PyDict_SetItemString(result.get(), "form", py::Ref::steal(PyUnicode_FromString(form)).get()) != 0)
            return nullptr;
        for (std::size_t c = 0; c < sorted.size(); ++c) {
            // sorted.codes holds n_features codes per cell back to back, so cell c starts at c *
            // n_features; e.g. with 3 features, cell 2 copies codes[6] through codes[8].
            std::copy_n(sorted.codes.begin() + static_cast<std::ptrdiff_t>(c * sorted.n_features), sorted.n_features,
                        codes.begin());
            if (!add_cell(CellPair{sorted.non_target[c], sorted.target[c]})) return nullptr;
        }
    }
    // cells is attached last, after either path has filled it.
    if (PyDict_SetItemString(result.get(), "cells", cells.get()) != 0) return nullptr;
    return result.release();
}

PyObject* hook_scratch_pool_size(PyObject*, PyObject*) { return PyLong_FromSize_t(scratch_pool_size()); }

// Arrays taken through the hooks, held until recycled through them.
thread_local std::vector<std::vector<std::uint32_t>> held_scratch;

// scratch_take(n) -> (length, all_zero, capacity)
PyObject* hook_scratch_take(PyObject*, PyObject* arg) {
    std::size_t n = PyLong_AsSize_t(arg);
    // PyLong_AsSize_t signals failure, including a negative or non-int argument, with (size_t)-1
    // and a set error; the error check tells that apart from a real size.
    if (n == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
    std::vector<std::uint32_t> array = take_scratch(n);
    // all_zero reports whether take_scratch handed the array back cleared; capacity can exceed
    // length.
    bool zero = std::all_of(array.begin(), array.end(), [](std::uint32_t v) { return v == 0; });
    PyObject* result = Py_BuildValue("(nOn)", static_cast<Py_ssize_t>(array.size()), zero ? Py_True : Py_False,
                                     static_cast<Py_ssize_t>(array.capacity()));
    // The array is kept rather than freed so a later scratch_recycle can return it to the pool.
    held_scratch.push_back(std::move(array));
    return result;
}

// scratch_recycle(fill): fills the most recently taken held array with
// `fill` and hands it back with recycle_scratch.
PyObject* hook_scratch_recycle(PyObject*, PyObject* arg) {
    unsigned long fill = PyLong_AsUnsignedLong(arg);
    // Checked with PyErr_Occurred alone, since (unsigned long)-1 is also a valid fill.
    if (PyErr_Occurred()) return nullptr;
    if (held_scratch.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "no held scratch array");
        return nullptr;
    }
    // Takes the most recently pushed array, last in, first out.
    std::vector<std::uint32_t> array = std::move(held_scratch.back());
    held_scratch.pop_back();
    // The cast keeps the low 32 bits, so where unsigned long is 64 bits a fill of 4294967301
    // stores 5.
    std::fill(array.begin(), array.end(), static_cast<std::uint32_t>(fill));
    // The array goes back filled, not cleared, so a later scratch_take's all_zero shows whether
    // taking clears it.
    recycle_scratch(std::move(array));
    Py_RETURN_NONE;
}

// score_cells(pairs, k, smooth, method, alpha, total_target, total_non_target)
PyObject* hook_score_cells(PyObject*, PyObject* args) {
    PyObject* pairs_obj;
    unsigned long long k = 0;
    int smooth = 0;
    const char* method = nullptr;
    Py_ssize_t method_len = 0;
    double alpha = 0, total_target = 0, total_non_target = 0;
    // "K" reads k as an unsigned long long, "p" reads smooth by truthiness, and "s#" gives method
    // with its length, so it is passed on as an exact string_view.
    if (!PyArg_ParseTuple(args, "OKps#ddd", &pairs_obj, &k, &smooth, &method, &method_len, &alpha, &total_target,
                          &total_non_target))
        return nullptr;
    std::vector<CellPair> cells;
    if (!to_pairs(pairs_obj, cells)) return nullptr;
    // k reaches the scorer as a double; values above 2^53 lose precision in that conversion.
    Result<double> value = score_cells(cells, static_cast<double>(k), smooth != 0,
                                       std::string_view(method, method_len), alpha, total_target, total_non_target);
    // A core error from score_cells is raised through py::raise.
    if (!value.ok()) return py::raise(value.error());
    return PyFloat_FromDouble(value.value());
}

// diff_pow_cells(pairs, k, smooth, total_target, total_non_target, alpha, exponent)
PyObject* hook_diff_pow_cells(PyObject*, PyObject* args) {
    PyObject* pairs_obj;
    unsigned long long k = 0;
    int smooth = 0;
    double total_target = 0, total_non_target = 0, alpha = 0, exponent = 0;
    // Same decoding as score_cells but without a method, and with the totals before alpha and
    // exponent.
    if (!PyArg_ParseTuple(args, "OKpdddd", &pairs_obj, &k, &smooth, &total_target, &total_non_target, &alpha,
                          &exponent))
        return nullptr;
    std::vector<CellPair> cells;
    if (!to_pairs(pairs_obj, cells)) return nullptr;
    // diff_pow_cells returns a plain double, so the only failures here come from argument
    // conversion.
    return PyFloat_FromDouble(
        diff_pow_cells(cells, static_cast<double>(k), smooth != 0, total_target, total_non_target, alpha, exponent));
}

// lift_pow_cells(pairs, smooth, alpha, exponent)
PyObject* hook_lift_pow_cells(PyObject*, PyObject* args) {
    PyObject* pairs_obj;
    int smooth = 0;
    double alpha = 0, exponent = 0;
    if (!PyArg_ParseTuple(args, "Opdd", &pairs_obj, &smooth, &alpha, &exponent)) return nullptr;
    std::vector<CellPair> cells;
    if (!to_pairs(pairs_obj, cells)) return nullptr;
    // Like diff_pow_cells, lift_pow_cells returns a plain double; it takes no k or totals.
    return PyFloat_FromDouble(lift_pow_cells(cells, smooth != 0, alpha, exponent));
}

// compute_corr(target, non_target, label_counts, alpha) -> number of arrays in
// this thread's scratch pool afterwards (the hooks module has its own copy of
// the core, so pool checks must build their tables here); errors as raised.
PyObject* hook_compute_corr(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj, *counts_obj;
    double alpha = 0;
    if (!PyArg_ParseTuple(args, "OOOd", &target_obj, &non_target_obj, &counts_obj, &alpha)) return nullptr;
    CountInputs in;
    // A conversion failure returns with the Python error set before compute_corr runs.
    if (!in.convert(target_obj, non_target_obj, counts_obj)) return nullptr;
    Result<CorrTable> table = compute_corr(in.target_spans, in.non_target_spans, in.label_counts, alpha);
    if (!table.ok()) return py::raise(table.error());
    // The pool is read on this thread after compute_corr, so tests can see how many arrays
    // building a table left there.
    return PyLong_FromSize_t(scratch_pool_size());
}

// time_count_cells(target, non_target, label_counts, repeats, release)
//   -> (layout, best count ns, best release ns)
// release: "drain" (the table builders' path: arrays come back zeroed),
// "recycle" (read-and-recycle_scratch: the next take clears them) or "none"
// (sparse counts; the map is dropped untimed).
PyObject* hook_time_count_cells(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj, *counts_obj;
    Py_ssize_t repeats = 1;
    const char* release = "drain";
    if (!PyArg_ParseTuple(args, "OOOn|s", &target_obj, &non_target_obj, &counts_obj, &repeats, &release))
        return nullptr;
    CountInputs in;
    if (!in.convert(target_obj, non_target_obj, counts_obj)) return nullptr;
    // Both bests start at UINT64_MAX and keep the minimum across repeats; a sparse run sets
    // best_release to 0.
    std::uint64_t best_count = UINT64_MAX, best_release = UINT64_MAX;
    const char* layout = "?";
    // volatile keeps the release scans' sums from being discarded as unused, so the timed work is
    // really done.
    volatile std::uint64_t sink = 0;
    // repeats below 1 still run once.
    for (Py_ssize_t rep = 0; rep < std::max<Py_ssize_t>(repeats, 1); ++rep) {
        std::uint64_t t0 = trace::now_ns();
        Result<CellCounts> counted = count_cells(in.target_spans, in.non_target_spans, in.label_counts);
        std::uint64_t t1 = trace::now_ns();
        // The count time is taken before the error check, but an error returns at once and
        // discards all timings.
        if (!counted.ok()) return py::raise(counted.error());
        best_count = std::min(best_count, t1 - t0);
        if (auto* dense = std::get_if<DenseCounts>(&counted.value())) {
            layout = "dense";
            std::uint64_t t2 = trace::now_ns();
            if (std::strcmp(release, "recycle") == 0) {
                // A fast full scan (16 cells per test) without clearing; the
                // next take clears the arrays.
                std::uint64_t acc = 0;
                const std::size_t n = dense->target.size();
                std::size_t c = 0;
                for (; c + 16 <= n; c += 16) {
                    // The loop reads nonzero_mask's result as one bit per cell from c; ORing the
                    // two masks marks cells where either count is nonzero.
                    unsigned mask = detail::nonzero_mask(dense->target.data() + c) | detail::nonzero_mask(dense->non_target.data() + c);
                    // Each pass adds the lowest set bit's cell index and clears that bit with mask
                    // &= mask - 1; e.g. mask 0b1010 adds c + 1, then c + 3.
                    for (; mask != 0; mask &= mask - 1) acc += c + static_cast<unsigned>(__builtin_ctz(mask));
                }
                // Cells past the last full block of 16 are scanned one at a time; e.g. n = 40
                // covers 0 to 31 in blocks and 32 to 39 here.
                for (; c < n; ++c)
                    if ((dense->target[c] | dense->non_target[c]) != 0) acc += c;
                sink = acc;
                // Only the scan and the handback are timed; no clearing happens here.
                recycle_scratch(std::move(dense->target));
                recycle_scratch(std::move(dense->non_target));
            } else {
                std::uint64_t acc = 0;
                // Any release other than "recycle", "drain" included, times drain_dense walking
                // the cells.
                drain_dense(*dense, [&](std::uint32_t cell, CellPair) { acc += cell; });
                sink = acc;
            }
            best_release = std::min(best_release, trace::now_ns() - t2);
        } else {
            layout = "sparse";
            // The sparse result is destroyed at the end of the iteration, outside both timed
            // spans.
            best_release = 0;
        }
    }
    (void)sink;
    // layout is the one from the last repeat.
    return Py_BuildValue("(sKK)", layout, static_cast<unsigned long long>(best_count),
                         static_cast<unsigned long long>(best_release));
}

// time_compute_corr(target, non_target, label_counts, alpha, repeats) -> best ns
PyObject* hook_time_compute_corr(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj, *counts_obj;
    double alpha = 0;
    Py_ssize_t repeats = 1;
    if (!PyArg_ParseTuple(args, "OOOdn", &target_obj, &non_target_obj, &counts_obj, &alpha, &repeats)) return nullptr;
    CountInputs in;
    if (!in.convert(target_obj, non_target_obj, counts_obj)) return nullptr;
    std::uint64_t best = UINT64_MAX;
    // Same at-least-once loop as time_count_cells; each table is destroyed after its end time is
    // taken.
    for (Py_ssize_t rep = 0; rep < std::max<Py_ssize_t>(repeats, 1); ++rep) {
        std::uint64_t t0 = trace::now_ns();
        Result<CorrTable> table = compute_corr(in.target_spans, in.non_target_spans, in.label_counts, alpha);
        std::uint64_t t1 = trace::now_ns();
        if (!table.ok()) return py::raise(table.error());
        best = std::min(best, t1 - t0);
    }
    return PyLong_FromUnsignedLongLong(best);
}

// sparse_form(target, non_target) -> the form the sparse layout counts these
// columns with ("observed_dense", "buckets", "radix_sort", "small_sort",
// "wide_map"); shape errors as raised.
PyObject* hook_sparse_form(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj;
    if (!PyArg_ParseTuple(args, "OO", &target_obj, &non_target_obj)) return nullptr;
    std::vector<Codes> target, non_target;
    if (!to_columns(target_obj, target) || !to_columns(non_target_obj, non_target)) return nullptr;
    auto target_spans = spans_of(target);
    auto non_target_spans = spans_of(non_target);
    // A zero count per target column gives check_count_inputs its third input; the shapes it
    // checks come from the two column lists.
    std::vector<std::uint32_t> label_counts(target.size(), 0);
    if (Status shape = check_count_inputs(target_spans, non_target_spans, label_counts); !shape.ok())
        return py::raise(shape.error());
    // No counting runs; only the form choice for these columns is reported.
    return PyUnicode_FromString(form_name(counting::sparse_form(target_spans, non_target_spans)));
}

// cpu_isa() -> "base" | "avx2" | "avx512": the copy of every vectorized
// kernel this process runs.
PyObject* hook_cpu_isa(PyObject*, PyObject*) {
    // Any Isa value other than Avx512 or Avx2 is reported as "base".
    switch (cpu::isa()) {
        case cpu::Isa::Avx512: return PyUnicode_FromString("avx512");
        case cpu::Isa::Avx2: return PyUnicode_FromString("avx2");
        default: return PyUnicode_FromString("base");
    }
}

template <class CodeT>
PyObject* narrow_cells(const std::vector<Codes>& target, const std::vector<Codes>& non_target,
                       std::span<const std::uint32_t> label_counts, std::uint64_t n_cells) {
    std::vector<std::vector<CodeT>> t8, n8;
    // Each code is narrowed to CodeT in a copy; hook_count_cells_narrow has already checked that
    // every code fits the width.
    for (const Codes& c : target) t8.emplace_back(c.begin(), c.end());
    for (const Codes& c : non_target) n8.emplace_back(c.begin(), c.end());
    std::vector<std::span<const CodeT>> t(t8.begin(), t8.end()), n(n8.begin(), n8.end());
    Result<DenseCounts> counted = count_dense_narrow<CodeT>(t, n, label_counts, n_cells);
    if (!counted.ok()) return py::raise(counted.error());
    py::Ref cells = py::Ref::steal(PyList_New(0));
    if (!cells) return nullptr;
    std::vector<std::uint32_t> codes(target.size());
    bool ok = true;
    DenseCounts& dense = counted.value();
    // The radices are copied out before dense is handed to drain_dense, and decode_cell reads that
    // copy.
    const std::vector<std::uint64_t> radices = dense.radices;
    drain_dense(dense, [&](std::uint32_t cell, CellPair pair) {
        decode_cell(cell, radices, codes);
        py::Ref row = py::Ref::steal(cell_row(codes, pair));
        // After a row fails, ok stays false and nothing more is appended, but the walk still
        // visits every cell; the list is dropped afterwards.
        ok = ok && row && PyList_Append(cells.get(), row.get()) == 0;
    });
    return ok ? cells.release() : nullptr;
}

// count_cells_narrow(target, non_target, label_counts, code_bytes) -> cells
// as count_cells gives them, counted from copies of 1 or 2 bytes per code.
// The hook rejects what the search never passes (a code above its label
// count or the width, a sparse layout, mixed shapes).
PyObject* hook_count_cells_narrow(PyObject*, PyObject* args) {
    PyObject *target_obj, *non_target_obj, *counts_obj;
    int code_bytes = 1;
    if (!PyArg_ParseTuple(args, "OOOi", &target_obj, &non_target_obj, &counts_obj, &code_bytes)) return nullptr;
    CountInputs in;
    if (!in.convert(target_obj, non_target_obj, counts_obj)) return nullptr;
    // Shapes are checked first; the scan below indexes label_counts by target column.
    if (Status shape = check_count_inputs(in.target_spans, in.non_target_spans, in.label_counts); !shape.ok())
        return py::raise(shape.error());
    // code_bytes 1 allows codes up to 255; any other value means 16-bit codes up to 65535.
    const std::uint32_t width_max = code_bytes == 1 ? 0xFF : 0xFFFF;
    for (std::size_t j = 0; j < in.target.size(); ++j)
        for (const Codes* column : {&in.target[j], &in.non_target[j]})
            for (std::uint32_t code : *column)
                if (code > in.label_counts[j] || code > width_max) {
                    PyErr_SetString(PyExc_ValueError, "narrow counts take codes within the label count and width");
                    return nullptr;
                }
    const std::optional<std::uint64_t> n_cells =
        dense_cell_count(in.label_counts, std::uint64_t{in.target[0].size()} + in.non_target[0].size());
    if (!n_cells) {
        PyErr_SetString(PyExc_ValueError, "narrow counts are dense");
        return nullptr;
    }
    // The range checks above cover both widths; only the CodeT of the copies differs.
    return code_bytes == 1 ? narrow_cells<std::uint8_t>(in.target, in.non_target, in.label_counts, *n_cells)
                           : narrow_cells<std::uint16_t>(in.target, in.non_target, in.label_counts, *n_cells);
}

}  // namespace

// Every entry takes a positional tuple, one object or no arguments; the all-null entry ends the
// table.
PyMethodDef corr_hooks[] = {
    {"count_cells", hook_count_cells, METH_VARARGS, nullptr},
    {"scratch_pool_size", hook_scratch_pool_size, METH_NOARGS, nullptr},
    {"scratch_take", hook_scratch_take, METH_O, nullptr},
    {"scratch_recycle", hook_scratch_recycle, METH_O, nullptr},
    {"score_cells", hook_score_cells, METH_VARARGS, nullptr},
    {"diff_pow_cells", hook_diff_pow_cells, METH_VARARGS, nullptr},
    {"lift_pow_cells", hook_lift_pow_cells, METH_VARARGS, nullptr},
    {"compute_corr", hook_compute_corr, METH_VARARGS, nullptr},
    {"time_count_cells", hook_time_count_cells, METH_VARARGS, nullptr},
    {"time_compute_corr", hook_time_compute_corr, METH_VARARGS, nullptr},
    {"sparse_form", hook_sparse_form, METH_VARARGS, nullptr},
    {"cpu_isa", hook_cpu_isa, METH_NOARGS, nullptr},
    {"count_cells_narrow", hook_count_cells_narrow, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
