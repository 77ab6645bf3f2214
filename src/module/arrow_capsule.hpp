// The Arrow PyCapsule stream protocol, as a consumer: calls a producer's
// __arrow_c_stream__() and takes the C stream out of the returned capsule.
#pragma once

#include "cater/arrow_stream.hpp"
#include "module/py_ref.hpp"

namespace kelm::py {

// Calls `producer.__arrow_c_stream__()` (no requested schema) and moves the
// stream out of the capsule, zeroing the capsule's copy so that its
// destructor releases nothing. False with a Python exception set on failure:
// the producer's own exception unchanged (e.g. AttributeError), or
// ValueError "__arrow_c_stream__ must return a PyCapsule" /
// "stream capsule must be named 'arrow_array_stream'".
bool take_arrow_stream(PyObject* producer, arrow::OwnedStream& out);

}  // namespace kelm::py
