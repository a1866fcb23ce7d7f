// The class lookups of the runtime layer, exposed for
// tests/test_hostile_members.py.
#include "coretest.h"
#include "runtime/class_factory.h"

namespace coretest {
namespace {

namespace py = pybind11;

// What tnx::type_lookup finds for `name` along the MRO of `type` (None when
// nothing holds it); with `pending`, an error is set before the walk, and it
// is what the call raises while the walk leaves it set.
py::object type_lookup(py::handle type, py::handle name, bool pending) {
    if (!PyType_Check(type.ptr())) throw py::type_error("expected a type object");
    if (pending) PyErr_SetString(PyExc_RuntimeError, "set before the lookup");
    py::object found = tnx::type_lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), name.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    return found ? found : py::none();
}

// What tnx::instance_shadows_member tells of obj and `name` (None: any
// member of obj's type).
bool instance_shadows_member(py::handle obj, py::handle name) {
    return tnx::instance_shadows_member(obj.ptr(), name.is_none() ? nullptr : name.ptr());
}

}  // namespace

void register_runtime(py::module_ &m) {
    m.def("type_lookup", &type_lookup, py::arg("type"), py::arg("name"),
          py::arg("pending") = false);
    m.def("instance_shadows_member", &instance_shadows_member, py::arg("obj"),
          py::arg("name") = py::none());
}

}  // namespace coretest
