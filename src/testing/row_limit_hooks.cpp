// Hooks that hand each unit counting rows into 32-bit cells a side one row
// past the limit, without 16 GiB of data: the long side's span covers an
// address range reserved with no access rights, so reading any row of it
// faults. A unit passes when it rejects the side before reading it.
#include "cater/cater.hpp"
#include "corr/corr.hpp"
#include "counter/candidate_eval.hpp"
#include "testing/test_hooks.hpp"

#include <sys/mman.h>

#include <cstring>
#include <string_view>

namespace kelm::testing {
namespace {

constexpr std::size_t OVER_LIMIT_ROWS = MAX_SIDE_ROWS + 1;

// An inaccessible address range of `n_bytes`, unmapped when it dies.
class Reservation {
public:
    explicit Reservation(std::size_t n_bytes) : n_bytes_(n_bytes) {
        void* at = mmap(nullptr, n_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        at_ = at == MAP_FAILED ? nullptr : at;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
        if (at_ != nullptr) munmap(at_, n_bytes_);
    }
    template <class T>
    const T* data() const {
        return static_cast<const T*>(at_);
    }

private:
    void* at_ = nullptr;
    std::size_t n_bytes_;
};

// Runs `unit` with the side named `long_side` ("target" or "non_target")
// OVER_LIMIT_ROWS rows long; the other side has two readable rows.
Status run_unit(std::string_view unit, bool long_target) {
    const Reservation reserved(OVER_LIMIT_ROWS * sizeof(double));
    if (reserved.data<void>() == nullptr) return Error{ErrorKind::Memory, "no address range to reserve"};
    const std::uint32_t short_codes[] = {0, 1};
    const CodeSpan long_column(reserved.data<std::uint32_t>(), OVER_LIMIT_ROWS);
    const CodeSpan short_column(short_codes);
    const CodeSpan target[] = {long_target ? long_column : short_column};
    const CodeSpan non_target[] = {long_target ? short_column : long_column};
    const std::uint32_t label_counts[] = {1};

    auto status_of = [](auto&& result) -> Status {
        if (result.ok()) return {};
        return std::move(result.error());
    };
    if (unit == "count_cells") return status_of(count_cells(target, non_target, label_counts));
    if (unit == "count_cells_unchecked") return status_of(count_cells_unchecked(target, non_target, label_counts));
    if (unit == "compute_corr") return status_of(compute_corr(target, non_target, label_counts, 1.0));
    if (unit == "eval_combination") {
        counter::ColumnChecks checks(1);
        const counter::CodeTables tables{target, non_target, label_counts, 1, 1, &checks};
        const std::uint64_t combination[] = {0};
        trace::SpanAcc acc;
        return status_of(counter::eval_combination(tables, 0.0, combination, "hellinger", false, acc));
    }
    if (unit == "cont_kernel") {
        const double group[] = {1.0, 2.0};
        const double weights[] = {1.0, 1.0};
        const double short_values[] = {0.0, 3.0};
        const ColValues long_values{ColValues::Kind::Float64, reserved.data<double>(), OVER_LIMIT_ROWS};
        const ColValues short_side = ColValues::float64(short_values);
        return status_of(cont_cater_kernel(ColValues::float64(group), NullMask::none(), weights,
                                           long_target ? long_values : short_side, NullMask::none(),
                                           long_target ? short_side : long_values, NullMask::none(), 2, 0.0));
    }
    return Error{ErrorKind::Value, "unknown unit"};
}

// rows_over_limit(unit, long_side) -> None, or raises the unit's error
PyObject* rows_over_limit(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        const char* unit = nullptr;
        const char* side = nullptr;
        if (!PyArg_ParseTuple(args, "ss", &unit, &side)) return nullptr;
        Status status = run_unit(unit, std::strcmp(side, "target") == 0);
        if (!status.ok()) return py::raise(status.error());
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef row_limit_hooks[] = {
    {"rows_over_limit", rows_over_limit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
