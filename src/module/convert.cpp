/*
 * Converts Python argument objects into native values and checks buffer-protocol inputs, returning
 * false with a Python exception set whenever a conversion fails. Scalars go through
 * PyFloat_AsDouble or PyNumber_Index, and a -1 result counts as failure only when an exception is
 * also pending. Sequences are opened by begin_sequence, which refuses str and caps the size hint
 * before the header's to_sequence iterates them. acquire_buffer checks a view's shape, strides,
 * format, length and alignment, and releases the view on every rejection. Only then does
 * copy_items read the view into a row-major vector, checking for a pending interrupt first.
 */
#include "module/convert.hpp"

#include "base/interrupt.hpp"

#include <algorithm>
#include <cstring>

namespace kelm::py {

void raise_type_mismatch(PyObject* object, const char* expected) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    // The qualified name can fail to build; in that case its own exception stays set, so the
    // caller still sees false with an error.
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool to_f64(PyObject* object, double& out) {
    // -1.0 is a valid float, so it means failure only together with a pending exception; to_f64 on
    // -1.0 returns true.
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

bool to_u32(PyObject* object, std::uint32_t& out) {
    // PyNumber_Index accepts int and objects with __index__, so a float such as 3.0 is refused
    // with TypeError.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return false;
    long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) return false;
    if (value < 0) {
        PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
        return false;
    }
    // 4294967295 is the largest uint32 and passes; 4294967296 gets this OverflowError.
    if (value > 0xFFFFFFFFLL) {
        PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool to_u64(PyObject* object, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) return false;
    // PyLong_AsUnsignedLongLong raises OverflowError by itself for negatives and for values of
    // 2**64 or more, so no range checks follow.
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // 18446744073709551615 is all ones and a valid result, so it counts as failure only with a
    // pending exception.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

namespace {

// numpy's bool scalar: a type named "bool_" or "bool" living in module "numpy".
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    Ref name = Ref::steal(PyType_GetName(type));
    // Lookup failures are cleared and read as "not a numpy bool", so to_bool reports its own type
    // mismatch instead.
    if (!name) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
        PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0)
        return false;
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

}  // namespace

bool to_bool(PyObject* object, bool& out) {
    // Only the two singletons pass here; the ints 0 and 1 fall through to the mismatch.
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    if (is_numpy_bool(object)) {
        // Calling __bool__ directly skips the interpreter's check that the result is a bool, hence
        // the explicit test that follows.
        Ref result = Ref::steal(PyObject_CallMethod(object, "__bool__", nullptr));
        if (!result) return false;
        if (result.get() != Py_True && result.get() != Py_False) {
            raise_type_mismatch(result.get(), "bool");
            return false;
        }
        out = result.get() == Py_True;
        return true;
    }
    raise_type_mismatch(object, "bool");
    return false;
}

bool to_str(PyObject* object, std::string_view& out) {
    if (!PyUnicode_Check(object)) {
        raise_type_mismatch(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // A str holding lone surrogates cannot be encoded, so this returns null with
    // UnicodeEncodeError set.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

bool check_list(PyObject* object) {
    if (PyList_Check(object)) return true;
    raise_type_mismatch(object, "list");
    return false;
}

bool check_dict(PyObject* object) {
    if (PyDict_Check(object)) return true;
    raise_type_mismatch(object, "dict");
    return false;
}

bool begin_sequence(PyObject* object, Ref& iterator, Py_ssize_t& size_hint) {
    // A str would pass PySequence_Check as a sequence of characters, so it is refused explicitly.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be used as a sequence of items here");
        return false;
    }
    if (!PySequence_Check(object)) {
        raise_type_mismatch(object, "Sequence");
        return false;
    }
    // A failing __len__ is cleared and the hint becomes 0; iteration alone decides how many items
    // there are.
    size_hint = PySequence_Size(object);
    if (size_hint < 0) {
        PyErr_Clear();
        size_hint = 0;
    }
    // The reported length only pre-sizes storage; never trust it for more.
    size_hint = std::min<Py_ssize_t>(size_hint, 1 << 16);
    // A failed PyObject_GetIter leaves the iterator null and its exception set, so this returns
    // false.
    iterator = Ref::steal(PyObject_GetIter(object));
    return static_cast<bool>(iterator);
}

namespace {

// Item format alone or after one byte-order prefix meaning native
// little-endian order: '@', '=' or '<'.
bool format_is(const char* format, const char* accepted) {
    if (format == nullptr) format = "B";  // the buffer protocol's default
    // Only one native or little-endian prefix is stripped, so ">d" keeps '>' at the front and is
    // refused.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    // Empty and multi-character formats such as "2d" or "dd" are refused.
    if (format[0] == '\0' || format[1] != '\0') return false;
    return std::strchr(accepted, format[0]) != nullptr;
}

}  // namespace

bool acquire_buffer(PyObject* object, ItemType type, BufferView& view) {
    if (!view.acquire(object)) return false;
    const Py_buffer& b = view.view();
    const char* type_name = type == ItemType::Float64 ? "float64" : "uint8";
    // Null shape and strides are checked before the length loop reads them.
    if (b.ndim > 0 && b.shape == nullptr) {
        view.reset();
        PyErr_SetString(PyExc_BufferError, "shape is null");
        return false;
    }
    if (b.ndim > 0 && b.strides == nullptr) {
        view.reset();
        PyErr_SetString(PyExc_BufferError, "strides is null");
        return false;
    }
    // float64 needs itemsize 8 and 'd'; bytes take 'B' or 'c' at itemsize 1, so a signed 'b' view
    // is refused.
    bool compatible = type == ItemType::Float64 ? (b.itemsize == 8 && format_is(b.format, "d"))
                                                : (b.itemsize == 1 && format_is(b.format, "Bc"));
    if (!compatible) {
        view.reset();
        PyErr_Format(PyExc_BufferError, "buffer contents are not compatible with %s", type_name);
        return false;
    }
    // A view whose length disagrees with its shape would make the copy read
    // outside the exporter's memory.
    std::size_t count = 1;
    bool shape_ok = true;
    for (int d = 0; d < b.ndim; ++d) {
        // A negative dimension or an overflowing product marks the shape bad.
        if (b.shape[d] < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(b.shape[d]), &count)) shape_ok = false;
    }
    std::size_t bytes = 0;
    // For example, shape (3, 4) with itemsize 8 gives 12 items and 96 bytes, and len must then be
    // exactly 96.
    if (!shape_ok || __builtin_mul_overflow(count, static_cast<std::size_t>(b.itemsize), &bytes) ||
        b.len < 0 || bytes != static_cast<std::size_t>(b.len)) {
        view.reset();
        PyErr_SetString(PyExc_BufferError, "buffer length does not match its shape");
        return false;
    }
    std::size_t align = type == ItemType::Float64 ? 8 : 1;
    // Only float64 needs an 8-byte-aligned start address; byte views may start anywhere.
    if (reinterpret_cast<std::uintptr_t>(b.buf) % align != 0) {
        view.reset();
        PyErr_Format(PyExc_BufferError, "buffer contents are insufficiently aligned for %s", type_name);
        return false;
    }
    return true;
}

std::size_t item_count(const Py_buffer& view) {
    std::size_t count = 1;
    // For ndim 0 the empty product gives 1, a single scalar item; acquire_buffer has already
    // checked this product for overflow on the views it accepts.
    for (int d = 0; d < view.ndim; ++d) count *= static_cast<std::size_t>(view.shape[d]);
    return count;
}

namespace {

// Every copy is a poll point: a call that copies gigabytes of buffers answers
// Ctrl-C between them (false, with the signal's exception put aside).
template <class T>
bool copy_items(const BufferView& view, std::vector<T>& out) {
    if (interrupt::requested()) return false;
    const Py_buffer& b = view.view();
    std::size_t count = item_count(b);
    // The resize comes before the empty check, so an empty view still leaves out empty rather than
    // holding old items.
    out.resize(count);
    if (count == 0) return true;
    // Copying in 'C' order reads strided and indirect views alike; the byte count equals the
    // view's len that acquire_buffer checked.
    if (PyBuffer_ToContiguous(out.data(), &b, static_cast<Py_ssize_t>(count * sizeof(T)), 'C') != 0) return false;
    return true;
}

}  // namespace

bool copy_float64(const BufferView& view, std::vector<double>& out) { return copy_items(view, out); }
bool copy_bytes(const BufferView& view, std::vector<std::uint8_t>& out) { return copy_items(view, out); }

bool to_float64_buffer(PyObject* object, BufferView& out) { return acquire_buffer(object, ItemType::Float64, out); }

bool to_optional_byte_buffer(PyObject* object, BufferView& out) {
    // None acquires nothing, and out is left as it was.
    if (object == Py_None) return true;
    return acquire_buffer(object, ItemType::Byte, out);
}

}  // namespace kelm::py
