/*
 * Turns native spans, strings and optional strings into new Python lists, str objects or None.
 * Each list goes through list_of, so a failing item conversion makes the whole call return null
 * with that item's error set.
 */
#include "module/to_python.hpp"

namespace kelm::py {

PyObject* float_list(std::span<const double> values) {
    return list_of(values.size(), [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

PyObject* u32_list(std::span<const std::uint32_t> values) {
    return list_of(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLong(values[i]); });
}

PyObject* u64_list(std::span<const std::uint64_t> values) {
    return list_of(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

// Any nonzero byte counts as true, so flag values other than 0 and 1 still map to True.
PyObject* bool_list(std::span<const std::uint8_t> flags) {
    return list_of(flags.size(), [&](std::size_t i) { return PyBool_FromLong(flags[i] != 0); });
}

// The size is passed explicitly, so embedded NUL bytes are kept. The bytes are decoded as UTF-8,
// and invalid UTF-8 makes the call return null with an error set.
PyObject* str_object(const std::string& value) {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

PyObject* str_list(std::span<const std::string> values) {
    return list_of(values.size(), [&](std::size_t i) { return str_object(values[i]); });
}

// An empty optional becomes a new reference to None rather than an empty str.
PyObject* optional_str(const std::optional<std::string>& value) {
    if (!value) Py_RETURN_NONE;
    return str_object(*value);
}

}  // namespace kelm::py
