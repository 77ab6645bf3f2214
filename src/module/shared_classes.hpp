// The two result classes that many entries hand out and take back: Encoded
// (a code series) and CorrTable.
#pragma once

#include "corr/corr.hpp"
#include "module/result_class.hpp"

#include <vector>

namespace kelm::py {

extern ResultClass encoded_class;
extern ResultClass corr_table_class;

// New Encoded / CorrTable objects owning the given data.
PyObject* new_encoded(Codes codes);
PyObject* new_corr_table(CorrTable table);
// New objects holding copies (result getters hand out copies on every read).
inline PyObject* copy_encoded(const Codes& codes) { return new_encoded(codes); }
inline PyObject* copy_corr_table(const CorrTable& table) { return new_corr_table(table); }

// The codes of an Encoded instance, read in place (caller checked the type).
const Codes& encoded_codes(PyObject* encoded);
const CorrTable& corr_table_of(PyObject* table);

// The codes of each Encoded instance, read in place (alive while the Refs are).
std::vector<CodeSpan> code_spans(const std::vector<Ref>& encoded);

// Type-checked converters; the Ref keeps the instance alive for the call
// (an iterated sequence may hand out temporaries).
bool to_encoded(PyObject* object, Ref& out);
bool to_corr_table(PyObject* object, Ref& out);

}  // namespace kelm::py
