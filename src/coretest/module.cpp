/*
 * Creates the _coretest extension module and registers the sparse, cell, path and runtime checks
 * on it.
 */
#include "runtime/main_interpreter.h"
#include "coretest.h"

TNX_PYBIND11_MODULE(_coretest, m) {
    m.doc() = "Checks of the shared native core, for the test suite.";
    coretest::register_sparse(m);
    coretest::register_cells(m);
    coretest::register_paths(m);
    coretest::register_runtime(m);
}
