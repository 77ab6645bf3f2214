/*
 * Takes an Arrow C stream out of a producer's PyCapsule and frees imported record batches while no
 * Python exception is pending. take_arrow_stream moves the C stream struct into an OwnedStream and
 * then zeroes the capsule's struct. ImportedBatches' destructor fetches any pending exception,
 * clears its three batch lists, and restores the exception afterwards.
 */
#include "module/arrow_capsule.hpp"

#include <cstring>

namespace kelm::py {

bool take_arrow_stream(PyObject* producer, arrow::OwnedStream& out) {
    Ref method = Ref::steal(PyObject_GetAttrString(producer, "__arrow_c_stream__"));
    if (!method) return false;
    Ref capsule = Ref::steal(PyObject_CallNoArgs(method.get()));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_ValueError, "__arrow_c_stream__ must return a PyCapsule");
        return false;
    }
    auto* stream = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
    if (stream == nullptr) {
        // A failed name check leaves CPython's own exception set, so it is cleared and replaced by
        // this ValueError.
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "stream capsule must be named 'arrow_array_stream'");
        return false;
    }
    // From here on the stream is ours; the capsule keeps an empty shell.
    out = arrow::OwnedStream::adopt(*stream);
    // Zeroing sets the struct's release callback to null, which the Arrow C interface treats as
    // already released.
    std::memset(static_cast<void*>(stream), 0, sizeof *stream);
    return true;
}

ImportedBatches::~ImportedBatches() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    for (auto& list : lists_) list.clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace kelm::py
