// Hooks into the Arrow stream layer: import one producer and look at what the
// kernel would see, without running the kernel.
#include "arrow/arrow.hpp"
#include "module/arrow_capsule.hpp"
#include "testing/test_hooks.hpp"

namespace kelm::testing {
namespace {

// Takes the producer's stream into an owned stream, then reads it as a single record batch. When
// take_arrow_stream fails, false is returned at once. A read error is raised here before returning
// false, and on success the batch is moved into `out`.
bool import_batch(PyObject* producer, arrow::RecordBatch& out) {
    arrow::OwnedStream stream;
    if (!py::take_arrow_stream(producer, stream)) return false;
    Result<arrow::RecordBatch> batch = arrow::read_single_batch(std::move(stream));
    if (!batch.ok()) {
        py::raise(batch.error());
        return false;
    }
    out = std::move(batch).value();
    return true;
}

// Bitmap validity is read least-significant bit first: row r is bit offset+r. For example, offset
// 3 and row 6 give bit 9, which is bit 1 of byte 1. A cleared bit gives None, and any other mask
// kind leaves every row a value.
PyObject* row_value(const ColumnView& view, std::size_t r) {
    if (view.null.kind == NullMask::Kind::Bitmap) {
        std::uint64_t bit = view.null.bit_offset + r;
        if (((view.null.data[bit / 8] >> (bit % 8)) & 1u) == 0) Py_RETURN_NONE;
    }
    // Every values kind other than Float64 is read as 64-bit signed integers.
    if (view.values.kind == ColValues::Kind::Float64)
        return PyFloat_FromDouble(static_cast<const double*>(view.values.data)[r]);
    return PyLong_FromLongLong(static_cast<const std::int64_t*>(view.values.data)[r]);
}

// arrow_columns(producer, frame, names) -> [(kind, values, has_bitmap, address)
// or None for a name not found]; kind is "f" or "i", values has None for nulls.
PyObject* arrow_columns(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject* producer = nullptr;
        const char* frame = nullptr;
        PyObject* names = nullptr;
        if (!PyArg_ParseTuple(args, "OsO", &producer, &frame, &names)) return nullptr;
        std::vector<std::string_view> wanted;
        if (!py::to_sequence(names, wanted, py::to_str)) return nullptr;
        // The batch stays inside an ImportedBatches owner for the whole call, and the column views
        // built below point into it.
        py::ImportedBatches owner;
        owner[0].emplace_back();
        arrow::RecordBatch& batch = owner[0].back();
        if (!import_batch(producer, batch)) return nullptr;
        // Gives one item per wanted name, in the caller's order. A name not found gives None,
        // while a view or conversion error stops the whole list.
        return py::list_of(wanted.size(), [&](std::size_t i) -> PyObject* {
            std::optional<std::size_t> index = arrow::find_column(batch, wanted[i]);
            if (!index) Py_RETURN_NONE;
            Result<ColumnView> view = arrow::column_view(batch, *index, frame, 0, wanted[i]);
            if (!view.ok()) return py::raise(view.error());
            const ColumnView& v = view.value();
            PyObject* values = py::list_of(v.values.length, [&](std::size_t r) { return row_value(v, r); });
            if (values == nullptr) return nullptr;
            // N hands over the values list and the bool without adding references. The values
            // address is passed as an unsigned long long through K.
            return Py_BuildValue("(sNNK)", v.values.kind == ColValues::Kind::Float64 ? "f" : "i", values,
                                 PyBool_FromLong(v.null.kind == NullMask::Kind::Bitmap),
                                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v.values.data)));
        });
    });
}

// arrow_field_types(producer) -> [(name, type text), ...] of the stream's schema.
PyObject* arrow_field_types(PyObject*, PyObject* producer) {
    // Imports a whole batch but reads only its schema. Each child field gives its name (empty text
    // when the name is null) and its type_text.
    return py::guarded([&]() -> PyObject* {
        arrow::RecordBatch batch;
        if (!import_batch(producer, batch)) return nullptr;
        const arrow::ArrowSchema& schema = *batch.schema;
        return py::list_of(static_cast<std::size_t>(schema.n_children), [&](std::size_t i) -> PyObject* {
            const arrow::ArrowSchema& field = *schema.children[i];
            return Py_BuildValue("(sN)", field.name != nullptr ? field.name : "",
                                 py::str_object(arrow::type_text(field)));
        });
    });
}

}  // namespace

// The entry with a null name ends the table.
PyMethodDef arrow_hooks[] = {
    {"arrow_columns", arrow_columns, METH_VARARGS, nullptr},
    {"arrow_field_types", arrow_field_types, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
