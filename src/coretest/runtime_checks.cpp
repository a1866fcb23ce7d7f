// The instance-dictionary check of the runtime layer, exposed for
// tests/test_hostile_members.py.
#include "coretest.h"
#include "runtime/class_factory.h"

namespace coretest {
namespace {

namespace py = pybind11;

// What tnx::instance_shadows_member tells of obj and `name` (None: any
// member of obj's type).
bool instance_shadows_member(py::handle obj, py::handle name) {
    return tnx::instance_shadows_member(obj.ptr(), name.is_none() ? nullptr : name.ptr());
}

}  // namespace

void register_runtime(py::module_ &m) {
    m.def("instance_shadows_member", &instance_shadows_member, py::arg("obj"),
          py::arg("name") = py::none());
}

}  // namespace coretest
