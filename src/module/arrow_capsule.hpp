// The Arrow PyCapsule stream protocol, as a consumer: calls a producer's
// __arrow_c_stream__() and takes the C stream out of the returned capsule.
#pragma once

#include "arrow/arrow.hpp"
#include "module/py_ref.hpp"

#include <vector>

namespace kelm::py {

// Calls `producer.__arrow_c_stream__()` (no requested schema) and moves the
// stream out of the capsule, zeroing the capsule's copy so that its
// destructor releases nothing. False with a Python exception set on failure:
// the producer's own exception unchanged (e.g. AttributeError), or
// ValueError "__arrow_c_stream__ must return a PyCapsule" /
// "stream capsule must be named 'arrow_array_stream'".
bool take_arrow_stream(PyObject* producer, arrow::OwnedStream& out);

// Owns imported record batches and drops them with no Python exception
// pending: a producer's release callback may run Python code, which must not
// find the error this call is about to raise. Drop it while holding the
// interpreter lock, on the calling thread.
class ImportedBatches {
public:
    ImportedBatches() = default;
    ImportedBatches(const ImportedBatches&) = delete;
    ImportedBatches& operator=(const ImportedBatches&) = delete;
    ~ImportedBatches();

    std::vector<arrow::RecordBatch>& operator[](std::size_t list) { return lists_[list]; }

private:
    std::vector<arrow::RecordBatch> lists_[3];
};

}  // namespace kelm::py
