// Builders of fresh Python values from native data (new references, or null
// with an error set). Getters of result classes are made of these.
#pragma once

#include "module/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelm::py {

PyObject* float_list(std::span<const double> values);
PyObject* u32_list(std::span<const std::uint32_t> values);
PyObject* u64_list(std::span<const std::uint64_t> values);
PyObject* bool_list(std::span<const std::uint8_t> flags);
PyObject* str_list(std::span<const std::string> values);
PyObject* str_object(const std::string& value);
PyObject* optional_str(const std::optional<std::string>& value);

// A list whose item i is make(i); stops at the first failure.
template <class F>
PyObject* list_of(std::size_t n, F make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
}

}  // namespace kelm::py
