// The counts of the fast paths that a module published at load, for the
// tests that show which path an operation takes.
#include <string>

#include "runtime/path_counts.h"
#include "coretest.h"

namespace coretest {
namespace {

namespace py = pybind11;

// {path: count} of the module `name` (imported first, as its load publishes
// them); every count set back to zero after it is read when `reset`.
py::dict path_counts(const std::string &name, bool reset) {
    py::module_::import(name.c_str());
    py::dict counts;
    for (tnx::PathCount &path : tnx::published_path_counts(name.c_str())) {
        counts[py::str(path.name)] = path.count;
        if (reset) path.count = 0;
    }
    return counts;
}

}  // namespace

void register_paths(py::module_ &m) {
    m.def("path_counts", &path_counts, py::arg("module"), py::arg("reset") = false);
}

}  // namespace coretest
