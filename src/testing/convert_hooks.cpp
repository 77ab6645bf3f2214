// Hooks exposing each argument-conversion kind and the call-shape parser.
#include "testing/test_hooks.hpp"

#include <cstring>

namespace kelm::testing {
namespace {

// Parameter positions, in signature order.
enum class ConvertParam : std::size_t {
    // Values index the argument slots in signature order: KIND is 0 and VALUE is 1.
    KIND,
    VALUE,
    // COUNT (2) is not a parameter; it is the number of named parameters and is passed as
    // CONVERT_SIGNATURE's third field.
    COUNT,
};

const py::Signature CONVERT_SIGNATURE{"convert_arg",
    {"kind", "value"},
    py::position(ConvertParam::COUNT)};

// convert_arg(kind, value): converts `value` as the named kind and returns it
// back as a plain Python value (buffers as lists of their copied items).
PyObject* convert_arg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The whole body runs inside py::guarded, the same wrapper throw_inside uses around a C++
    // exception escaping an entry body.
    return py::guarded([&]() -> PyObject* {
        py::Args<ConvertParam> a;
        if (!a.parse(CONVERT_SIGNATURE, args, nargs, kwnames)) return nullptr;
        std::string_view kind;
        // kind is converted before value, so a bad kind fails before value is looked at, and a
        // kind matching no branch below reaches the ValueError at the end without value ever being
        // converted.
        if (!a.convert<ConvertParam::KIND>(kind, py::to_str)) return nullptr;
        if (kind == "f64") {
            double v = 0;
            if (!a.convert<ConvertParam::VALUE>(v, py::to_f64)) return nullptr;
            return PyFloat_FromDouble(v);
        }
        if (kind == "u32") {
            std::uint32_t v = 0;
            if (!a.convert<ConvertParam::VALUE>(v, py::to_u32)) return nullptr;
            return PyLong_FromUnsignedLong(v);
        }
        if (kind == "u64") {
            std::uint64_t v = 0;
            if (!a.convert<ConvertParam::VALUE>(v, py::to_u64)) return nullptr;
            return PyLong_FromUnsignedLongLong(v);
        }
        if (kind == "optional_u64") {
            std::uint64_t v = 0;
            bool present = false;
            // The lambda adapts to_optional to the (object, out) shape convert expects; present
            // records whether to_optional reported a value.
            if (!a.convert<ConvertParam::VALUE>(v, [&](PyObject* o, std::uint64_t& out) {
                    return py::to_optional(o, present, out, py::to_u64);
                }))
                return nullptr;
            // When no value was reported, None is returned instead of the zero v was initialised
            // to.
            if (!present) Py_RETURN_NONE;
            return PyLong_FromUnsignedLongLong(v);
        }
        if (kind == "bool") {
            bool v = false;
            if (!a.convert<ConvertParam::VALUE>(v, py::to_bool)) return nullptr;
            return PyBool_FromLong(v);
        }
        if (kind == "str") {
            std::string_view v;
            if (!a.convert<ConvertParam::VALUE>(v, py::to_str)) return nullptr;
            return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
        }
        if (kind == "u32_seq") {
            std::vector<std::uint32_t> v;
            if (!a.convert<ConvertParam::VALUE>(v, [](PyObject* o, std::vector<std::uint32_t>& out) {
                    return py::to_sequence(o, out, py::to_u32);
                }))
                return nullptr;
            return py::u32_list(v);
        }
        if (kind == "bool_seq") {
            std::vector<bool> v;
            // Items are collected as one byte each, 0 or 1, because std::vector<bool> packs its
            // bits and has no addressable elements for the item converter to write through.
            std::vector<std::uint8_t> flags;
            if (!a.convert<ConvertParam::VALUE>(flags, [](PyObject* o, std::vector<std::uint8_t>& out) {
                    return py::to_sequence(o, out, [](PyObject* item, std::uint8_t& flag) {
                        bool b = false;
                        if (!py::to_bool(item, b)) return false;
                        flag = b;
                        return true;
                    });
                }))
                return nullptr;
            return py::bool_list(flags);
        }
        // The buffer's items are copied into a vector before the list is built, so the returned
        // list holds plain floats and does not refer to the buffer.
        if (kind == "float64_buffer") {
            py::BufferView view;
            if (!a.convert<ConvertParam::VALUE>(view, py::to_float64_buffer)) return nullptr;
            std::vector<double> values;
            if (!py::copy_float64(view, values)) return nullptr;
            return py::float_list(values);
        }
        if (kind == "byte_mask") {
            py::BufferView view;
            // to_optional_byte_buffer may leave the view unheld, which returns None; otherwise
            // each byte comes back as an int from 0 to 255.
            if (!a.convert<ConvertParam::VALUE>(view, py::to_optional_byte_buffer)) return nullptr;
            if (!view.held()) Py_RETURN_NONE;
            std::vector<std::uint8_t> bytes;
            if (!py::copy_bytes(view, bytes)) return nullptr;
            return py::list_of(bytes.size(), [&](std::size_t i) { return PyLong_FromLong(bytes[i]); });
        }
        if (kind == "float64_buffers") {
            std::vector<py::BufferView> views;
            // Each item of the sequence must convert as a float64 buffer; only the number of views
            // is returned, e.g. a list of three arrays gives 3.
            if (!a.convert<ConvertParam::VALUE>(views, [](PyObject* o, std::vector<py::BufferView>& out) {
                    return py::to_sequence(o, out, py::to_float64_buffer);
                }))
                return nullptr;
            return PyLong_FromSize_t(views.size());
        }
        if (kind == "encoded_seq") {
            std::vector<py::Ref> items;
            // As with float64_buffers, the converted references are counted, not returned.
            if (!a.convert<ConvertParam::VALUE>(items, [](PyObject* o, std::vector<py::Ref>& out) {
                    return py::to_sequence(o, out, py::to_encoded);
                }))
                return nullptr;
            return PyLong_FromSize_t(items.size());
        }
        if (kind == "list") {
            PyObject* v = nullptr;
            // The out slot is ignored; conversion succeeds exactly when check_list accepts the
            // object, and success is reported as True.
            if (!a.convert<ConvertParam::VALUE>(v, [](PyObject* o, PyObject*&) { return py::check_list(o); })) return nullptr;
            Py_RETURN_TRUE;
        }
        if (kind == "dict") {
            PyObject* v = nullptr;
            if (!a.convert<ConvertParam::VALUE>(v, [](PyObject* o, PyObject*&) { return py::check_dict(o); })) return nullptr;
            Py_RETURN_TRUE;
        }
        // Reached only when kind matched none of the names above.
        PyErr_SetString(PyExc_ValueError, "unknown kind");
        return nullptr;
    });
}

// Parameter positions, in signature order.
enum class ShapeParam : std::size_t {
    // Slots 0, 1 and 2 map to a, b and c.
    A,
    B,
    C,
    COUNT,
};

// The third field is C's position (2) where CONVERT_SIGNATURE gives COUNT; per shape_probe's
// description, c is the parameter that may be left out.
const py::Signature SHAPE_SIGNATURE{"shape_probe",
    {"a", "b", "c"},
    py::position(ShapeParam::C)};

// shape_probe(a, b, c=None) -> (a, b, c): for call-shape error wording.
PyObject* shape_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::Args<ShapeParam> a;
    if (!a.parse(SHAPE_SIGNATURE, args, nargs, kwnames)) return nullptr;
    // An omitted c reads back as nullptr and is returned as None; "O" adds a reference to each
    // item, so the borrowed arguments are not given away.
    return Py_BuildValue("(OOO)", a.get<ShapeParam::A>(), a.get<ShapeParam::B>(), a.get<ShapeParam::C>() != nullptr ? a.get<ShapeParam::C>() : Py_None);
}

// raise_error(kind, message): a core error value raised by the boundary.
PyObject* raise_error(PyObject*, PyObject* args) {
    int kind = 0;
    const char* message = nullptr;
    // "is" takes an int kind and a str message; an argument of the wrong type fails here with the
    // error PyArg_ParseTuple sets.
    if (!PyArg_ParseTuple(args, "is", &kind, &message)) return nullptr;
    // The int is cast straight to ErrorKind and handed with the message to py::raise, whose result
    // is returned.
    return py::raise(Error{static_cast<ErrorKind>(kind), message});
}

// throw_inside(): a C++ exception escaping an entry body.
PyObject* throw_inside(PyObject*, PyObject*) {
    // The lambda throws before returning, so whatever comes back is produced by py::guarded's
    // handling of the escaping std::runtime_error.
    return py::guarded([]() -> PyObject* { throw std::runtime_error("boom"); });
}

}  // namespace

// The fastcall entries take keywords through their signatures; raise_error takes a positional
// tuple and throw_inside no arguments. The all-null entry ends the table.
PyMethodDef convert_hooks[] = {
    {"convert_arg", py::fastcall(convert_arg), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"shape_probe", py::fastcall(shape_probe), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_error", raise_error, METH_VARARGS, nullptr},
    {"throw_inside", throw_inside, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelm::testing
