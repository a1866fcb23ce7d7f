// The module tarnexpy._buildkit: helpers of the model class for adding
// variables and constraints. The module file makes the functions and the
// class _listify from these bodies; each body looks the module's names up
// in its namespace when it runs.
#ifndef BUILDKIT_BUILDKIT_H
#define BUILDKIT_BUILDKIT_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include "runtime/class_factory.h"
#include "runtime/pyref.h"

namespace buildkit {

namespace py = pybind11;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::native;
using tnx::own;

inline constexpr const char *kModuleName = "tarnexpy._buildkit";

// LinExpr and QuadExpr of tarnexpy._nucleus, bound with their size check at
// load (not module attributes).
PyTypeObject *linexpr_type();
PyTypeObject *quadexpr_type();

// Raises TarnexError(TNX.ERROR_NOT_IN_MODEL, message), the code read when
// this runs.
[[noreturn]] void not_in_model(const char *message);

// Simple expressions and element indices.
py::object simpleexpr(PyObject *const *args);
py::object extract_varlike_cindex(PyObject *const *args);
py::object extract_constrlike_cindex(PyObject *const *args);
py::object convert_mle_to_predvar_predval(PyObject *const *args);

// Element names.
py::object indexname(PyObject *const *args);
py::object simplify_tuple(PyObject *const *args);
py::object nd_indexed_names(PyObject *const *args);

// Keys of generator expressions.
py::object genexpr_key(PyObject *const *args);

// Column data of variables.
py::object map_coldata_to_vars(PyObject *const *args);

// The members of _listify, in order.
tnx::MemberList listify_members();

}  // namespace buildkit

#endif  // BUILDKIT_BUILDKIT_H
