// MNLExpr: arrays of expression trees made of every array kind, the class
// methods that build an MNLExpr of another kind, and the operand forms of the
// operators.
//
// Each conversion makes one new object array of the operand's shape and
// fills it in one C++ pass, calling the tree layer's factory once per cell.
#include <algorithm>
#include <vector>

#include "arrayexpr/class_bodies.h"
#include "arrayexpr/mlinexpr/mlinexpr.h"
#include "arrayexpr/mquadexpr/mquadexpr.h"
#include "arrayexpr/operands.h"
#include "cells/nucleus_cells.h"
#include "runtime/lazy_modules.h"
#include "mnlexpr.h"

namespace arrayexpr::mnlexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::own;

namespace {

// The items of an iterable that is read once: a list or tuple as it is,
// anything else gathered into a new list.
py::object items_of(py::handle iterable) {
    if (PyList_CheckExact(iterable.ptr()) || PyTuple_CheckExact(iterable.ptr()))
        return tnx::hold(iterable.ptr());
    return own(PySequence_List(iterable.ptr()));
}

// The tree of one element of a quadratic array: its linear terms (and
// constant), then its quadratic terms; a single term stands for itself, and
// none or several make one sum node.
py::object quadratic_tree(const py::object &linexpr_terms, const py::object &quadexpr_terms,
                          const py::object &plus, py::handle qe, py::handle le) {
    py::object lin = items_of(call(linexpr_terms, le));
    py::object quad = items_of(call(quadexpr_terms, qe));
    // The lengths hold until the items are copied: a collection that the
    // tuple's allocation would start could run a finalizer that changes a
    // list the factories handed out.
    py::object children;
    {
        tnx::GcPause pause;
        const Py_ssize_t nlin = PySequence_Fast_GET_SIZE(lin.ptr());
        const Py_ssize_t nquad = PySequence_Fast_GET_SIZE(quad.ptr());
        children = own(PyTuple_New(nlin + nquad));
        PyObject **lin_items = PySequence_Fast_ITEMS(lin.ptr());
        PyObject **quad_items = PySequence_Fast_ITEMS(quad.ptr());
        for (Py_ssize_t k = 0; k < nlin; ++k)
            PyTuple_SET_ITEM(children.ptr(), k, Py_NewRef(lin_items[k]));
        for (Py_ssize_t k = 0; k < nquad; ++k)
            PyTuple_SET_ITEM(children.ptr(), nlin + k, Py_NewRef(quad_items[k]));
    }
    if (PyTuple_GET_SIZE(children.ptr()) == 1)
        return tnx::hold(PyTuple_GET_ITEM(children.ptr(), 0));
    return own(PyObject_Call(plus.ptr(), children.ptr(), nullptr));
}

py::object quadratic_trees(py::handle value) {
    py::object qearr;
    if (mquadexpr::is_compact(value)) {
        // A compact expression has at most one element.
        qearr = tnx::new_object_array(
            tnx::shape_from_object(get_attr(value, TNX_NAME("shape")).ptr()));
        py::object qe = call_method(value, TNX_NAME("_extract_quadexpr"));
        tnx::ObjectArrayView(qearr.ptr(), true).fill([&](tnx::Index) { return qe; });
    } else {
        qearr = mquadexpr::qearr_of(value);
    }
    py::object ndle = mquadexpr::ndle_of(value);
    if (mlinexpr::is_compact(ndle)) ndle = call_method(ndle, TNX_NAME("_to_full"));
    py::object learr = mlinexpr::learr_of(ndle);
    tnx::ObjectArrayView quad(qearr.ptr()), lin(learr.ptr());
    if (!std::ranges::equal(quad.shape(), lin.shape())) tnx::raise_bare(PyExc_AssertionError);
    const py::object linexpr_terms = tree_factory(TNX_NAME("_linexpr_terms"));
    const py::object quadexpr_terms = tree_factory(TNX_NAME("_quadexpr_terms"));
    const py::object plus = tree_factory(TNX_NAME("_from_plus"));
    const bool own_builders = tree_layer_as_bound();
    PyTypeObject *quad_type = quadexpr_type(), *lin_type = linexpr_type();
    return tnx::broadcast_objects(quad, lin, [&](py::object qe, py::object le) {
        const bool copy_only = own_builders &&
                               tnx::reads_without_code(qe.ptr(), quad_type, lin_type) &&
                               tnx::reads_without_code(le.ptr(), lin_type);
        return paused_if(copy_only, [&] {
            return quadratic_tree(linexpr_terms, quadexpr_terms, plus, qe, le);
        });
    });
}

// A constant tree of float(v) for each element v of an array of any dtype,
// read as the Python objects NumPy hands out for the elements of its data.
py::object constant_trees(py::handle array) {
    py::object objects = call_method(tnx::numpy(), TNX_NAME("asarray"), tnx::dense_data(array),
                                     py::str("O"));
    const py::object constant = tree_factory(TNX_NAME("_from_constant"));
    const bool own_builder = tree_layer_as_bound();
    return map_cells(objects, [&](const py::object &v) {
        py::object number = tnx::as_float(v);
        return paused_if(own_builder, [&] { return call(constant, number); });
    });
}

// What the tree layer's builders read without running Python code: Vars
// and trees (anything else they refuse by its type), numbers of the built-in
// kinds (others pass an abstract class test), and LinExpr cells that
// reads_without_code admits.
bool any_operand(PyObject *) { return true; }
bool builtin_number(PyObject *obj) { return PyFloat_Check(obj) || PyLong_Check(obj); }
bool plain_linexpr(PyObject *obj) { return tnx::reads_without_code(obj, linexpr_type()); }

// A new array of make(element) for each element; a step is paused when make
// is a builder of the tree layer as bound that reads the element without
// running code (`reads_plainly`).
py::object apply_each(py::handle elements, const py::object &make,
                      bool (*reads_plainly)(PyObject *)) {
    const bool own_builder = tree_layer_as_bound();
    return map_cells(elements, [&](const py::object &element) {
        return paused_if(own_builder && reads_plainly(element.ptr()),
                         [&] { return call(make, element); });
    });
}

}  // namespace

bool tree_layer_as_bound() {
    return chain_as_defined({TNX_NAME("_ExprTree"), TNX_NAME("NLExpr")}, {});
}

bool tree_only_builder(py::handle fn) {
    if (!tree_layer_as_bound()) return false;
    for (PyObject *name : {TNX_NAME("_from_plus"), TNX_NAME("_from_minus"),
                           TNX_NAME("_from_multiply"), TNX_NAME("_from_divide"),
                           TNX_NAME("_from_pow"), TNX_NAME("_from_square"),
                           TNX_NAME("_from_uminus")})
        if (fn.is(tree_factory(name))) return true;
    return false;
}

std::optional<py::object> operand_trees(py::handle self, py::handle other, bool mnlexpr_too) {
    static constexpr operand::Kinds kArrays = {Kind::NdArray, Kind::MVar, Kind::MLinExpr,
                                               Kind::MQuadExpr, Kind::MNLExpr};
    static constexpr operand::Kinds kArraysReflected = {Kind::NdArray, Kind::MVar,
                                                        Kind::MLinExpr, Kind::MQuadExpr};
    if (operand::is_any(mnlexpr_too ? kArrays : kArraysReflected, other))
        return call_method(self, TNX_NAME("_coerce_to_exprtree_array"), other);
    static constexpr operand::Kinds kScalarLike = {Kind::Var, Kind::LinExpr, Kind::QuadExpr,
                                                   Kind::NLExpr, Kind::Scalar};
    if (operand::is_any(kScalarLike, other)) {
        py::object tree = call(cell_factory(TNX_NAME("_coerce_to_exprtree")), other);
        return tnx::wrap_0d(tree.ptr());
    }
    return std::nullopt;
}

// ---- conversion ---------------------------------------------------------------------

py::object coerce_to_exprtree_array(PyObject *const *args) {
    py::handle value = args[0];
    tnx::numpy();
    if (operand::is(Kind::MNLExpr, value))
        return map_cells(nlearr_of(value), [](const py::object &cell) { return tree_of(cell); });
    if (operand::is(Kind::MVar, value))
        return apply_each(get_attr(value, TNX_NAME("_vararr")),
                          tree_factory(TNX_NAME("_from_var")), any_operand);
    if (operand::is(Kind::MLinExpr, value)) {
        const py::object make = tree_factory(TNX_NAME("_from_linexpr"));
        py::object full = tnx::hold(value.ptr());
        if (mlinexpr::is_compact(value)) full = call_method(value, TNX_NAME("_to_full"));
        return apply_each(mlinexpr::learr_of(full), make, plain_linexpr);
    }
    if (operand::is(Kind::MQuadExpr, value)) return quadratic_trees(value);
    if (operand::is(Kind::NdArray, value)) return constant_trees(value);
    py::object text = own(PyObject_Format(value.ptr(), nullptr));
    tnx::raise(PyExc_TypeError, "Unsupported operand '%U'", text.ptr());
}

// ---- class methods ------------------------------------------------------------------

py::object from_ndarray(PyObject *const *args) {
    py::handle cls = args[0];
    tnx::numpy();
    py::object fromobj = operand::data_if_array(args[1]);
    py::object objects = call_method(tnx::numpy(), TNX_NAME("asarray"), fromobj, py::str("O"));
    py::object make = cell_factory(TNX_NAME("_from_constant"));
    return call(cls, apply_each(objects, make, builtin_number));
}

py::object from_mvar(PyObject *const *args) {
    py::handle cls = args[0], fromobj = args[1];
    tnx::numpy();
    py::object vararr = get_attr(fromobj, TNX_NAME("_vararr"));
    return call(cls, apply_each(vararr, cell_factory(TNX_NAME("_from_var")), any_operand));
}

py::object from_trees(PyObject *const *args) {
    py::handle cls = args[0], fromobj = args[1];
    py::object trees = call_method(cls, TNX_NAME("_coerce_to_exprtree_array"), fromobj);
    return call(cls, apply_each(trees, TNX_GLOBAL("NLExpr"), any_operand));
}

}  // namespace arrayexpr::mnlexpr
