// The private _kelm_rs_tests module: hooks that let the test suite reach core
// units directly. Built only with -DKELM_TEST_HOOKS=ON; never shipped in the
// public module. Each area contributes a null-terminated PyMethodDef table.
#pragma once

#include "module/module.hpp"

namespace kelm::testing {

extern PyMethodDef trace_hooks[];
extern PyMethodDef convert_hooks[];
extern PyMethodDef counter_hooks[];
extern PyMethodDef arrow_hooks[];
extern PyMethodDef batch_hooks[];
extern PyMethodDef cater_hooks[];
extern PyMethodDef corr_hooks[];
extern PyMethodDef pool_hooks[];
extern PyMethodDef row_limit_hooks[];

}  // namespace kelm::testing
