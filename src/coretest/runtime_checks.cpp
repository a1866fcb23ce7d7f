// The class lookup and the instance-dictionary check of the runtime layer,
// exposed for tests/test_hostile_members.py and
// tests/test_mvar_fused_operators.py.
#include "coretest.h"
#include "runtime/class_factory.h"

namespace coretest {
namespace {

namespace py = pybind11;

// What tnx::type_lookup finds for `name` along the MRO of `type` (None when
// nothing holds it).
py::object type_lookup(py::handle type, py::handle name) {
    if (!PyType_Check(type.ptr())) throw py::type_error("expected a type object");
    py::object found = tnx::type_lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), name.ptr());
    return found ? found : py::none();
}

// What tnx::instance_shadows_member tells of obj and `name` (None: any
// member of obj's type).
bool instance_shadows_member(py::handle obj, py::handle name) {
    return tnx::instance_shadows_member(obj.ptr(), name.is_none() ? nullptr : name.ptr());
}

}  // namespace

void register_runtime(py::module_ &m) {
    m.def("type_lookup", &type_lookup, py::arg("type"), py::arg("name"));
    m.def("instance_shadows_member", &instance_shadows_member, py::arg("obj"),
          py::arg("name") = py::none());
}

}  // namespace coretest
