// The operators and sums of MVar (ops.cpp), named by its member table.
#ifndef ARRAYEXPR_MVAR_OPS_H
#define ARRAYEXPR_MVAR_OPS_H

#include <Python.h>
#include <pybind11/pybind11.h>

namespace arrayexpr::mvar {

namespace py = pybind11;

// The element array of an MVar.
py::object vararr_of(py::handle self);

py::object toexpr(PyObject *const *args);
py::object add(PyObject *const *args);
py::object radd(PyObject *const *args);
py::object sub(PyObject *const *args);
py::object rsub(PyObject *const *args);
py::object mul(PyObject *const *args);
py::object rmul(PyObject *const *args);
py::object truediv(PyObject *const *args);
py::object rtruediv(PyObject *const *args);
py::object neg(PyObject *const *args);
py::object pos(PyObject *const *args);
py::object pow(PyObject *const *args);
py::object rpow(PyObject *const *args);
py::object matmul(PyObject *const *args);
py::object rmatmul(PyObject *const *args);
py::object nl(PyObject *const *args);
py::object sum(PyObject *const *args);

}  // namespace arrayexpr::mvar

#endif  // ARRAYEXPR_MVAR_OPS_H
