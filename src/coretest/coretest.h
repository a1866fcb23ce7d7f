// tarnexpy._coretest: the pure kernels and builders of the shared core,
// exposed over NumPy arrays so that the test suite can check them against
// NumPy and SciPy directly, and the counts of the fast paths the modules
// take. It is installed with the package, since the suite runs against an
// installed wheel too; nothing in the package imports it.
#ifndef CORETEST_CORETEST_H
#define CORETEST_CORETEST_H

#include <pybind11/pybind11.h>

namespace coretest {

void register_sparse(pybind11::module_ &m);   // sparse_checks.cpp
void register_cells(pybind11::module_ &m);    // cell_checks.cpp
void register_paths(pybind11::module_ &m);    // path_checks.cpp
void register_runtime(pybind11::module_ &m);  // runtime_checks.cpp

}  // namespace coretest

#endif  // CORETEST_CORETEST_H
