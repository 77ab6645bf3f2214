// counter_batch(...) -> CounterBatchResult
#include "counter/counter.hpp"
#include "module/module.hpp"
#include "base/text.hpp"

#include <cmath>

namespace kelm::entry {
namespace {

using counter::MaskedPair;
using counter::SearchResult;

// Each getter turns one MaskedPair field into a new Python object: the uint32 dim becomes an int,
// the combo a list of ints, and the two sums floats.
PyObject* pair_dim(const MaskedPair& p) { return PyLong_FromUnsignedLong(p.dim); }
PyObject* pair_combo(const MaskedPair& p) { return py::u64_list(p.combo); }
PyObject* pair_masked(const MaskedPair& p) { return PyLong_FromUnsignedLongLong(p.masked); }
PyObject* pair_s_target(const MaskedPair& p) { return PyFloat_FromDouble(p.s_target); }
PyObject* pair_s_non_target(const MaskedPair& p) { return PyFloat_FromDouble(p.s_non_target); }

// Attribute names exposed on MaskedPair objects, each bound to the getter that builds its value
// from the wrapped MaskedPair.
const py::Getter masked_pair_getters[] = {
    {"dim", py::getter<MaskedPair, pair_dim>},
    {"combo", py::getter<MaskedPair, pair_combo>},
    {"masked", py::getter<MaskedPair, pair_masked>},
    {"s_target", py::getter<MaskedPair, pair_s_target>},
    {"s_non_target", py::getter<MaskedPair, pair_s_non_target>},
};

}  // namespace

// Created on first use (the first masking decision handed to Python); not a
// module attribute.
py::ResultClass masked_pair_class({
    "builtins.MaskedPair",
    "One pair-concentration masking decision of the staged candidate search.",
    masked_pair_getters,
    py::destroy_as<MaskedPair>,
});

namespace {

PyObject* result_winner_features(const SearchResult& r) { return py::u64_list(r.winner_features); }
PyObject* result_winner_median_rep(const SearchResult& r) { return PyLong_FromUnsignedLongLong(r.winner_median_rep); }
// An absent correlation table reads as None in Python; otherwise the table is converted through
// py::copy_corr_table.
PyObject* result_winner_corr(const SearchResult& r) {
    if (!r.winner_corr) Py_RETURN_NONE;
    return py::copy_corr_table(*r.winner_corr);
}
PyObject* result_winner_score(const SearchResult& r) { return PyFloat_FromDouble(r.winner_score); }
PyObject* result_candidate_scores(const SearchResult& r) { return py::float_list(r.candidate_scores); }
PyObject* result_candidate_counts(const SearchResult& r) { return py::u64_list(r.candidate_counts); }
PyObject* result_mask_out(const SearchResult& r) { return py::bool_list(r.mask_out); }
PyObject* result_masked_pairs(const SearchResult& r) {
    // Each list element wraps its own copy of the MaskedPair, so the elements hold their data
    // themselves rather than pointing into this SearchResult.
    return py::list_of(r.masked_pairs.size(), [&](std::size_t i) { return py::wrap(masked_pair_class, MaskedPair(r.masked_pairs[i])); });
}
PyObject* result_skipped_counts(const SearchResult& r) { return py::u64_list(r.skipped_counts); }

// Attribute names exposed on CounterBatchResult, in the same order as the SearchResult fields they
// read.
const py::Getter counter_batch_result_getters[] = {
    {"winner_features", py::getter<SearchResult, result_winner_features>},
    {"winner_median_rep", py::getter<SearchResult, result_winner_median_rep>},
    {"winner_corr", py::getter<SearchResult, result_winner_corr>},
    {"winner_score", py::getter<SearchResult, result_winner_score>},
    {"candidate_scores", py::getter<SearchResult, result_candidate_scores>},
    {"candidate_counts", py::getter<SearchResult, result_candidate_counts>},
    {"mask_out", py::getter<SearchResult, result_mask_out>},
    {"masked_pairs", py::getter<SearchResult, result_masked_pairs>},
    {"skipped_counts", py::getter<SearchResult, result_skipped_counts>},
};

}  // namespace

py::ResultClass counter_batch_result_class({
    "builtins.CounterBatchResult",
    "Result of the native combination search over split candidates.\n\n"
    "The winning feature combination (or the best single feature), its median repetition, score and\n"
    "correlation table, the score of every evaluated candidate, per-stage evaluated and skipped counts,\n"
    "the final feature mask and the masking decisions of the concentration filter.",
    counter_batch_result_getters,
    py::destroy_as<SearchResult>,
});

namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    // The enumerators must stay in the same order as the names in SIGNATURE, since each one
    // selects an argument by position; COUNT is the number of parameters, 16.
    TARGET_CODES,
    NON_TARGET_CODES,
    LABEL_COUNTS,
    N_FEATURES,
    N_REPS,
    DIM1_SCORES,
    N_DIMS,
    CALCS_PER_DIM,
    MIN_IMPROVEMENT,
    SCORE_METHOD,
    SMOOTHING,
    FEATURE_MASK,
    PAIR_CORR_FILTER,
    PAIR_CORR_MIN_MAIN,
    PAIR_CORR_MAX_FEATURES,
    RETURN_SCORES,
    COUNT,
};

// The last argument is the position of return_scores, which the docstring lists as the only
// parameter with a default (None).
const py::Signature SIGNATURE{"counter_batch",
    {"target_codes", "non_target_codes", "label_counts", "n_features", "n_reps", "dim1_scores",
     "n_dims", "calcs_per_dim", "min_improvement", "score_method", "smoothing", "feature_mask",
     "pair_corr_filter", "pair_corr_min_main", "pair_corr_max_features", "return_scores"},
    py::position(Param::RETURN_SCORES)};

// Each converter fills `out` and returns false when conversion fails, which makes counter_batch
// return nullptr at once.
bool to_encoded_list(PyObject* o, std::vector<py::Ref>& out) { return py::to_sequence(o, out, py::to_encoded); }
bool to_u32_list(PyObject* o, std::vector<std::uint32_t>& out) { return py::to_sequence(o, out, py::to_u32); }
bool to_f64_list(PyObject* o, std::vector<double>& out) { return py::to_sequence(o, out, py::to_f64); }
// Flags are stored as 1 or 0, so the mask passed to the search holds only those two values.
bool to_flag(PyObject* o, std::uint8_t& out) {
    bool value = false;
    if (!py::to_bool(o, value)) return false;
    out = value ? 1 : 0;
    return true;
}
bool to_flag_list(PyObject* o, std::vector<std::uint8_t>& out) { return py::to_sequence(o, out, to_flag); }

// Whether an optional count was given, and its value when it was; `value` is read only when
// `present` is true.
struct OptionalU64 {
    bool present = false;
    std::uint64_t value = 0;
};
bool to_optional_u64(PyObject* o, OptionalU64& out) { return py::to_optional(o, out.present, out.value, py::to_u64); }

// The flow is: parse the arguments, convert them in signature order, build CodeTables and
// SearchOptions, validate them, run the search, and wrap the result. Everything runs inside
// py::guarded, and the first failing step returns nullptr.
PyObject* counter_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        std::vector<py::Ref> target_codes, non_target_codes;
        std::vector<std::uint32_t> label_counts;
        std::uint64_t n_features = 0, n_reps = 0;
        std::vector<double> dim1_scores;
        std::uint32_t n_dims = 0;
        OptionalU64 calcs_per_dim, pair_corr_max_features;
        double min_improvement = 0.0, smoothing = 0.0, pair_corr_min_main = 0.0;
        std::string_view score_method;
        std::vector<std::uint8_t> feature_mask;
        bool pair_corr_filter = false;
        bool return_scores = true;
        // Conversions run in signature order, so when several arguments are bad, the one that
        // comes first in the signature is reported.
        if (!a.convert<Param::TARGET_CODES>(target_codes, to_encoded_list)) return nullptr;
        if (!a.convert<Param::NON_TARGET_CODES>(non_target_codes, to_encoded_list)) return nullptr;
        if (!a.convert<Param::LABEL_COUNTS>(label_counts, to_u32_list)) return nullptr;
        if (!a.convert<Param::N_FEATURES>(n_features, py::to_u64)) return nullptr;
        if (!a.convert<Param::N_REPS>(n_reps, py::to_u64)) return nullptr;
        if (!a.convert<Param::DIM1_SCORES>(dim1_scores, to_f64_list)) return nullptr;
        if (!a.convert<Param::N_DIMS>(n_dims, py::to_u32)) return nullptr;
        if (!a.convert<Param::CALCS_PER_DIM>(calcs_per_dim, to_optional_u64)) return nullptr;
        if (!a.convert<Param::MIN_IMPROVEMENT>(min_improvement, py::to_f64)) return nullptr;
        if (!a.convert<Param::SCORE_METHOD>(score_method, py::to_str)) return nullptr;
        if (!a.convert<Param::SMOOTHING>(smoothing, py::to_f64)) return nullptr;
        if (!a.convert<Param::FEATURE_MASK>(feature_mask, to_flag_list)) return nullptr;
        if (!a.convert<Param::PAIR_CORR_FILTER>(pair_corr_filter, py::to_bool)) return nullptr;
        if (!a.convert<Param::PAIR_CORR_MIN_MAIN>(pair_corr_min_main, py::to_f64)) return nullptr;
        if (!a.convert<Param::PAIR_CORR_MAX_FEATURES>(pair_corr_max_features, to_optional_u64)) return nullptr;
        // A missing return_scores or an explicit None leaves the default true; only other values
        // are converted.
        PyObject* given_return_scores = a.get<Param::RETURN_SCORES>();
        if (given_return_scores != nullptr && given_return_scores != Py_None &&
            !a.convert<Param::RETURN_SCORES>(return_scores, py::to_bool))
            return nullptr;

        // Encoded series are immutable and kept alive by target_codes and
        // non_target_codes for the whole call; their codes are read in place.
        const std::vector<CodeSpan> target_spans = py::code_spans(target_codes);
        const std::vector<CodeSpan> non_target_spans = py::code_spans(non_target_codes);
        // checks and narrow are not set here, so both stay null in the tables handed to
        // check_search_inputs and run_search.
        counter::CodeTables tables{target_spans, non_target_spans, label_counts, n_features, n_reps};
        counter::SearchOptions options;
        options.dim1_scores = dim1_scores;
        options.n_dims = n_dims;
        // A missing calcs_per_dim becomes 0, which SearchOptions reads as no budget; a missing
        // pair_corr_max_features leaves that optional empty.
        options.calcs_per_dim = calcs_per_dim.present ? calcs_per_dim.value : 0;
        options.min_improvement = min_improvement;
        options.score_method = score_method;
        options.smoothing = smoothing;
        options.pair_corr_filter = pair_corr_filter;
        options.pair_corr_min_main = pair_corr_min_main;
        if (pair_corr_max_features.present) options.pair_corr_max_features = pair_corr_max_features.value;
        options.return_scores = return_scores;
        // All length and range checks run before the search starts, and the mask is checked by its
        // length against n_features; the first failing check is raised as a ValueError.
        Status checked = counter::check_search_inputs(tables, options, feature_mask.size());
        if (!checked.ok()) return py::raise(checked.error());

        // The mask is moved in and becomes the search's working mask. py::run_unlocked lets the
        // parallel waves run with the interpreter lock released.
        auto result = counter::run_search(tables, std::move(feature_mask), options, py::run_unlocked);
        if (!result.ok()) return py::raise(result.error());
        // The SearchResult is moved into the new Python object, whose destroy_as<SearchResult>
        // hook frees it.
        return py::wrap(counter_batch_result_class, std::move(result.value()));
    });
}

}  // namespace

// Registered as a fastcall method that accepts keywords; the text before "--" in the docstring
// gives the Python signature.
PyMethodDef counter_batch_def = {
    "counter_batch", py::fastcall(counter_batch), METH_FASTCALL | METH_KEYWORDS,
    "counter_batch(target_codes, non_target_codes, label_counts, n_features, n_reps, dim1_scores, n_dims, "
    "calcs_per_dim, min_improvement, score_method, smoothing, feature_mask, pair_corr_filter, pair_corr_min_main, "
    "pair_corr_max_features, return_scores=None)\n--\n\n"
    "Search the feature combinations of one node for a split that beats the best single feature.\n\n"
    "Codes, label counts are per (repetition, feature), repetition-major; features are numbered by\n"
    "descending one-dimensional score. Stages run from 2 to n_dims features, in waves of up to 256\n"
    "candidates (on the worker pool from 64 on), with an optional per-stage budget, a relative\n"
    "improvement threshold and an optional concentration filter that masks features."};

}  // namespace kelm::entry
