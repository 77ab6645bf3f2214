// encode_series(values, mapping, null_code) -> Encoded
#include "module/module.hpp"

namespace kelm::entry {
namespace {

// Parameter positions, in signature order.
enum class Param : std::size_t {
    VALUES,
    MAPPING,
    NULL_CODE,
    COUNT,
};

const py::Signature SIGNATURE{"encode_series",
    {"values", "mapping", "null_code"},
    py::position(Param::COUNT)};

// Takes values as a list, mapping as a dict and null_code as a 32-bit unsigned, and returns one
// code per element. For example, values ["a", None, "z"] with mapping {"a": 3} and null_code 0
// give codes [3, 0, 0].
PyObject* encode_series(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::Args<Param> a;
        if (!a.parse(SIGNATURE, args, nargs, kwnames)) return nullptr;
        PyObject* values = a.get<Param::VALUES>();
        PyObject* mapping = a.get<Param::MAPPING>();
        std::uint32_t null_code = 0;
        // These checks only test the object's type; the object itself is kept unchanged.
        auto is_list = [](PyObject* o, PyObject*&) { return py::check_list(o); };
        auto is_dict = [](PyObject* o, PyObject*&) { return py::check_dict(o); };
        if (!a.convert<Param::VALUES>(values, is_list)) return nullptr;
        if (!a.convert<Param::MAPPING>(mapping, is_dict)) return nullptr;
        if (!a.convert<Param::NULL_CODE>(null_code, py::to_u32)) return nullptr;

        Py_ssize_t initial_length = PyList_Size(values);
        Codes codes;
        codes.reserve(static_cast<std::size_t>(initial_length));
        // The bound is re-read after every element: a __hash__ or __eq__ of an
        // element may shrink the list while we walk it.
        for (Py_ssize_t i = 0; i < initial_length && i < PyList_Size(values); ++i) {
            py::Ref item = py::Ref::borrow(PyList_GetItem(values, i));
            // PyList_GetItem yields null with an IndexError set when i is out of range, so the
            // call fails.
            if (!item) return nullptr;
            // None takes null_code without a dict lookup, so None need not be a key.
            if (item.get() == Py_None) {
                codes.push_back(null_code);
                continue;
            }
            PyObject* found = PyDict_GetItemWithError(mapping, item.get());  // borrowed
            // A null result with no error set means the key is absent, so the element gets
            // null_code. A null with an error, for example from an unhashable element or a raising
            // __eq__, aborts the call.
            if (found == nullptr) {
                if (PyErr_Occurred()) return nullptr;
                codes.push_back(null_code);
                continue;
            }
            py::Ref keep = py::Ref::borrow(found);
            std::uint32_t code = 0;
            // Every mapped value must convert to a 32-bit unsigned code, or the call fails.
            if (!py::to_u32(keep.get(), code)) return nullptr;
            codes.push_back(code);
        }
        return py::new_encoded(std::move(codes));
    });
}

}  // namespace

PyMethodDef encode_series_def = {
    "encode_series", py::fastcall(encode_series), METH_FASTCALL | METH_KEYWORDS,
    "encode_series(values, mapping, null_code)\n--\n\n"
    "Encode a list of bin labels (str, or None for null) into an Encoded series.\n\n"
    "Each value is looked up in `mapping` (label -> code); None and values missing from the mapping\n"
    "get `null_code`."};

}  // namespace kelm::entry
