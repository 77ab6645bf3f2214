// Argument conversion: Python objects to plain native values.
//
// Every converter returns false with a Python exception set on failure and
// never attaches a parameter note itself (the argument parser does, so element
// conversions inside a call stay note-free). Borrowed views (str, buffers)
// live as long as the object they came from.
#pragma once

#include "module/py_ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::py {

// TypeError "'{type}' object is not an instance of '{expected}'" (or the None form).
void raise_type_mismatch(PyObject* object, const char* expected);

bool to_f64(PyObject* object, double& out);
bool to_u32(PyObject* object, std::uint32_t& out);
bool to_u64(PyObject* object, std::uint64_t& out);
// True/False exactly, or a numpy bool scalar; integers are refused.
bool to_bool(PyObject* object, bool& out);
// UTF-8 view into the str's cached encoding (valid while the str lives).
bool to_str(PyObject* object, std::string_view& out);
bool check_list(PyObject* object);
bool check_dict(PyObject* object);
// Optional kinds: None leaves `present` false and converts nothing.
template <class T, class F>
bool to_optional(PyObject* object, bool& present, T& out, F convert) {
    present = object != Py_None;
    return !present || convert(object, out);
}

// A sequence of items (not a str): the items are taken by iteration and each
// converted with `convert(PyObject* item, T& out)`.
bool begin_sequence(PyObject* object, Ref& iterator, Py_ssize_t& size_hint);
template <class T, class F>
bool to_sequence(PyObject* object, std::vector<T>& out, F convert) {
    Ref iterator;
    Py_ssize_t size_hint = 0;
    if (!begin_sequence(object, iterator, size_hint)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(size_hint));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) return !PyErr_Occurred();
        out.emplace_back();
        if (!convert(item.get(), out.back())) return false;
    }
}

// Buffer-protocol inputs. The view stays acquired until the BufferView dies.
enum class ItemType { Float64, Byte };
bool acquire_buffer(PyObject* object, ItemType type, BufferView& view);
// Number of items of an acquired view (product of its shape).
std::size_t item_count(const Py_buffer& view);
// Copies all items in row-major order into `out`. A poll point
// (base/interrupt.hpp): false when a signal stopped the call.
bool copy_float64(const BufferView& view, std::vector<double>& out);
bool copy_bytes(const BufferView& view, std::vector<std::uint8_t>& out);

// Converters in the shape to_sequence expects, for buffers and optional masks.
bool to_float64_buffer(PyObject* object, BufferView& out);
bool to_optional_byte_buffer(PyObject* object, BufferView& out);  // None -> not held

}  // namespace kelm::py
