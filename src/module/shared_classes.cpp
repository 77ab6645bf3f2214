/*
 * Defines the Encoded and CorrTable result classes, their getters and methods, and the converters
 * that take instances back as arguments. Each CorrTable property builds a new Python list from one
 * field on every read. Encoded exposes its codes only through to_list and len. new_encoded and
 * new_corr_table move the data into a heap value owned by the new instance. encoded_codes and
 * corr_table_of read that value in place; it is valid only while the object lives and the type has
 * been checked, which to_encoded and to_corr_table do while holding a reference.
 */
#include "module/shared_classes.hpp"

#include "base/memory_release.hpp"
#include "module/convert.hpp"
#include "module/to_python.hpp"

namespace kelm::py {

namespace {

PyObject* encoded_to_list(PyObject* self, PyObject*) { return u32_list(encoded_codes(self)); }

Py_ssize_t encoded_length(PyObject* self) { return static_cast<Py_ssize_t>(encoded_codes(self).size()); }

PyMethodDef encoded_methods[] = {
    {"to_list", encoded_to_list, METH_NOARGS, "to_list($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* table_combo(const CorrTable& t) {
    std::size_t width = static_cast<std::size_t>(t.combo_width);
    // combo is flat, with combo_width codes per row: width 3 and 12 entries give 4 rows of 3.
    // Width 0 gives an empty list instead of dividing by zero, and the floor division drops any
    // remainder.
    std::size_t n_rows = width == 0 ? 0 : t.combo.size() / width;
    return list_of(n_rows, [&](std::size_t r) {
        return u32_list(std::span<const std::uint32_t>(t.combo).subspan(r * width, width));
    });
}
PyObject* table_count(const CorrTable& t) { return u32_list(t.count); }
PyObject* table_count_right(const CorrTable& t) { return u32_list(t.count_right); }
PyObject* table_proportion(const CorrTable& t) { return float_list(t.proportion); }
PyObject* table_proportion_right(const CorrTable& t) { return float_list(t.proportion_right); }
PyObject* table_diff(const CorrTable& t) { return float_list(t.diff); }
PyObject* table_diff_plain(const CorrTable& t) { return float_list(t.diff_plain); }
PyObject* table_max_proportion(const CorrTable& t) { return float_list(t.max_proportion); }
PyObject* table_proportion_smooth(const CorrTable& t) { return float_list(t.proportion_smooth); }
PyObject* table_proportion_right_smooth(const CorrTable& t) { return float_list(t.proportion_right_smooth); }
PyObject* table_diff_plain_smooth(const CorrTable& t) { return float_list(t.diff_plain_smooth); }
PyObject* table_smooth(const CorrTable& t) { return PyBool_FromLong(t.smooth); }

// The entries' order is the order of the properties in the type's getset table.
const Getter corr_table_getters[] = {
    {"combo", getter<CorrTable, table_combo>},
    {"count", getter<CorrTable, table_count>},
    {"count_right", getter<CorrTable, table_count_right>},
    {"proportion", getter<CorrTable, table_proportion>},
    {"proportion_right", getter<CorrTable, table_proportion_right>},
    {"diff", getter<CorrTable, table_diff>},
    {"diff_plain", getter<CorrTable, table_diff_plain>},
    {"max_proportion", getter<CorrTable, table_max_proportion>},
    {"proportion_smooth", getter<CorrTable, table_proportion_smooth>},
    {"proportion_right_smooth", getter<CorrTable, table_proportion_right_smooth>},
    {"diff_plain_smooth", getter<CorrTable, table_diff_plain_smooth>},
    {"smooth", getter<CorrTable, table_smooth>},
};

// Many codes of many series add up to gigabytes: freeing them asks for the
// memory to go back to the system once the process is idle.
void destroy_encoded(void* value) {
    // The size is read before deleting, since the Codes no longer exist afterwards; memory::freed
    // is then given that byte count.
    const std::size_t bytes = memory::capacity_bytes(*static_cast<Codes*>(value));
    destroy_as<Codes>(value);
    memory::freed(bytes);
}

}  // namespace

// Encoded has no properties; to_list and the length slot are its only access to the codes.
ResultClass encoded_class({
    "builtins.Encoded",
    "A series of bin labels encoded as small integer codes.\n\n"
    "Immutable. `to_list()` returns the codes as a new list of int; `len()` gives their number.",
    {},
    destroy_encoded,
    encoded_methods,
    encoded_length,
});

// No length slot is given, so len() on a CorrTable raises TypeError.
ResultClass corr_table_class({
    "builtins.CorrTable",
    "One row of the correlation table plus all derived columns.\n\n"
    "Each property is one column over the non-empty joint cells, in ascending code order. Plain columns\n"
    "describe the non-target rows, columns with 'right' in their name the target rows; the smoothed\n"
    "columns are empty unless `smooth`.",
    corr_table_getters,
    destroy_as<CorrTable>,
});

// wrap puts the moved data in a new heap value; if wrapping fails, the value is destroyed and null
// is returned.
PyObject* new_encoded(Codes codes) { return wrap(encoded_class, std::move(codes)); }
PyObject* new_corr_table(CorrTable table) { return wrap(corr_table_class, std::move(table)); }

const Codes& encoded_codes(PyObject* encoded) { return *static_cast<const Codes*>(ResultClass::value_of(encoded)); }
const CorrTable& corr_table_of(PyObject* table) {
    return *static_cast<const CorrTable*>(ResultClass::value_of(table));
}

// No type check is done here; each span reads its instance's codes and is valid only while the
// matching Ref lives.
std::vector<CodeSpan> code_spans(const std::vector<Ref>& encoded) {
    std::vector<CodeSpan> spans;
    spans.reserve(encoded.size());
    for (const Ref& series : encoded) spans.emplace_back(encoded_codes(series.get()));
    return spans;
}

bool to_encoded(PyObject* object, Ref& out) {
    // is_instance is false until the class's type exists; exec_module creates it at import.
    if (!encoded_class.is_instance(object)) {
        raise_type_mismatch(object, "Encoded");
        return false;
    }
    // borrow adds a reference, so the instance outlives a temporary dropped by an iterated
    // sequence.
    out = Ref::borrow(object);
    return true;
}

bool to_corr_table(PyObject* object, Ref& out) {
    if (!corr_table_class.is_instance(object)) {
        raise_type_mismatch(object, "CorrTable");
        return false;
    }
    out = Ref::borrow(object);
    return true;
}

}  // namespace kelm::py
