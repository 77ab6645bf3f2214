// What the module registers: every Python function's method definition and
// every result class. Defined by the entry units and src/module.
#pragma once

#include "module/py_ref.hpp"
#include "module/result_class.hpp"

namespace kelm::entry {

extern PyMethodDef encode_series_def;
extern PyMethodDef cater_cont_def;
extern PyMethodDef cater_cat_def;
extern PyMethodDef trace_report_def;
extern PyMethodDef trace_reset_def;

}  // namespace kelm::entry

namespace kelm::py {

extern ResultClass cont_cater_result_class;
extern ResultClass cat_cater_result_class;

}  // namespace kelm::py
