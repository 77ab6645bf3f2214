// score(table, score_method) -> float
#include "module/module.hpp"
#include "score/score.hpp"

namespace kelm::entry {
namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    // The values double as indices into the parsed arguments. COUNT stays last, so it equals the
    // number of parameters.
    TABLE,
    SCORE_METHOD,
    COUNT,
};

// The names follow the order of Param, so table binds slot 0 and score_method slot 1.
const py::Signature SIGNATURE{"score",
    {"table", "score_method"},
    py::position(Param::COUNT)};

// Arguments are parsed, then converted in parameter order; a failure at either step returns null
// at once with the error left set. The table is then scored, and a score error value is turned
// into a raised Python exception.
PyObject* score(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        py::Ref table;
        std::string_view method;  // UTF-8 of the str argument, alive for the call
        if (!a.convert<Param::TABLE>(table, py::to_corr_table)) return nullptr;
        if (!a.convert<Param::SCORE_METHOD>(method, py::to_str)) return nullptr;
        // An unknown method name reaches this point as an error value from score_corr, not as a
        // conversion failure.
        Result<double> value = score_corr(py::corr_table_of(table.get()), method);
        if (!value.ok()) return py::raise(value.error());
        return PyFloat_FromDouble(value.value());
    });
}

}  // namespace

PyMethodDef score_def = {
    "score", py::fastcall(score), METH_FASTCALL | METH_KEYWORDS,
    "score(table, score_method)\n--\n\n"
    "Score a CorrTable under one of the ten methods: \"hellinger\", \"diff_all_1.0\", \"diff_all_1.5\",\n"
    "\"diff_all_2.0\", \"diff_dir_1.0\", \"diff_dir_1.5\", \"diff_dir_2.0\", \"lift_dir_1.0\",\n"
    "\"lift_dir_1.5\", \"lift_dir_2.0\". Higher scores separate target from non-target rows better."};

}  // namespace kelm::entry
