// What the module registers: every Python function's method definition and
// every result class. Defined by the entry units and src/module.
#pragma once

#include "module/py_ref.hpp"
#include "module/result_class.hpp"

namespace kelm::entry {

extern PyMethodDef encode_series_def;
extern PyMethodDef corr_table_def;
extern PyMethodDef score_def;
extern PyMethodDef cater_cont_def;
extern PyMethodDef cater_cat_def;
extern PyMethodDef counter_batch_def;
extern PyMethodDef trace_report_def;
extern PyMethodDef trace_reset_def;
extern PyMethodDef cater_cont_batch_def;
extern PyMethodDef cater_cont_batch_arrow_def;

extern py::ResultClass cater_batch_result_class;

extern py::ResultClass cont_cater_result_class;
extern py::ResultClass cat_cater_result_class;
extern py::ResultClass counter_batch_result_class;

}  // namespace kelm::entry
