// MNLExpr: the element-wise operators, their in-place forms and the powers.
//
// An operator names a node factory of _ExprTree and a dispatcher. The plain
// dispatchers make a new array of new cells over the broadcast shape of the
// operands, each cell holding one new node over the operands' trees at its
// position; the in-place ones give every cell of self a new tree in _root
// and keep the cells. The operand's trees are all made before the first node,
// so an operand that shares cells with self is read as it was.
#include "arrayexpr/class_bodies.h"
#include "arrayexpr/operands.h"
#include "runtime/lazy_modules.h"
#include "mnlexpr.h"

namespace arrayexpr::mnlexpr {

using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::hold;
using tnx::ObjectArrayView;

namespace {

enum class Side { Left, Right };  // where self's tree goes in each node

// A new MNLExpr of new cells NLExpr(func(a, b)), a and b the trees of self's
// cell and the operand's tree, in the order `side` says; NotImplemented for
// an operand of no known kind.
py::object combine(py::handle self, py::handle other, py::handle func, Side side) {
    tnx::numpy();
    const std::optional<py::object> trees = operand_trees(self, other, side == Side::Left);
    if (!trees) return tnx::not_implemented();
    py::object nlearr = nlearr_of(self);
    ObjectArrayView cells(nlearr.ptr()), operand(trees->ptr());
    const py::object make_cell = TNX_GLOBAL("NLExpr");
    const bool own_builders = tree_only_builder(func);
    py::object result =
        tnx::broadcast_objects(cells, operand, [&](const py::object &cell, const py::object &tree) {
            return paused_if(own_builders && exact_nlexpr(cell, make_cell), [&] {
                py::object root = tree_of(cell);
                py::object node =
                    side == Side::Left ? call(func, root, tree) : call(func, tree, root);
                return call(make_cell, node);
            });
        });
    return new_mnlexpr(result);
}

// Gives every cell of self the tree func(its tree, operand tree at its
// position). The operand broadcasts to self's shape and never enlarges it.
py::object update(py::handle self, py::handle other, py::handle func) {
    tnx::numpy();
    const std::optional<py::object> trees = operand_trees(self, other, true);
    if (!trees) return tnx::not_implemented();
    py::object nlearr = nlearr_of(self);
    ObjectArrayView cells(nlearr.ptr()), operand(trees->ptr());
    tnx::check_broadcast_into(cells.shape(), operand.shape());
    // The new node holds the tree it replaces: setting it releases nothing.
    const bool own_builders = tree_only_builder(func);
    const py::object nlexpr = TNX_GLOBAL("NLExpr");
    tnx::broadcast_walk(cells, operand, [&](char *cell_item, char *tree_item) {
        py::object cell = hold(ObjectArrayView::cell(cell_item));
        py::object tree = hold(ObjectArrayView::cell(tree_item));
        paused_if(own_builders && exact_nlexpr(cell, nlexpr), [&] {
            // Read now: a cell standing at several positions gets func
            // applied once per position.
            py::object node = call(func, tree_of(cell), tree);
            tnx::set_attr(cell, TNX_NAME("_root"), node);
            return node;
        });
    });
    return hold(self.ptr());
}

constexpr const char *kPlain = "_dispatch_binary_op";
constexpr const char *kReflected = "_rdispatch_binary_op";
constexpr const char *kInPlace = "_idispatch_binary_op";

// self.<dispatcher>(other, _ExprTree.<node>).
py::object dispatch(py::handle self, py::handle other, const char *dispatcher, const char *node) {
    return call_method(self, tnx::interned(dispatcher), other, tree_factory(tnx::interned(node)));
}

// The same for an operator's (self, other).
py::object dispatch(PyObject *const *args, const char *dispatcher, const char *node) {
    return dispatch(args[0], args[1], dispatcher, node);
}

// self.<dispatcher>(_ExprTree.<node>)
py::object dispatch_unary(py::handle self, const char *dispatcher, const char *node) {
    return call_method(self, tnx::interned(dispatcher), tree_factory(tnx::interned(node)));
}

// The exponent that squares: a real number equal to 2.
bool squares(py::handle exponent) { return operand::is_real_two(exponent); }

}  // namespace

// ---- dispatchers ----------------------------------------------------------------------

py::object dispatch_binary_op(PyObject *const *args) {
    return combine(args[0], args[1], args[2], Side::Left);
}

py::object rdispatch_binary_op(PyObject *const *args) {
    return combine(args[0], args[1], args[2], Side::Right);
}

py::object dispatch_unary_op(PyObject *const *args) {
    py::handle self = args[0], func = args[1];
    tnx::numpy();
    const py::object make_cell = TNX_GLOBAL("NLExpr");
    const bool own_builders = tree_only_builder(func);
    py::object result = map_cells(nlearr_of(self), [&](const py::object &cell) {
        return paused_if(own_builders && exact_nlexpr(cell, make_cell),
                         [&] { return call(make_cell, call(func, tree_of(cell))); });
    });
    return new_mnlexpr(result);
}

py::object idispatch_binary_op(PyObject *const *args) { return update(args[0], args[1], args[2]); }

py::object idispatch_unary_op(PyObject *const *args) {
    py::handle self = args[0], func = args[1];
    tnx::numpy();
    py::object nlearr = nlearr_of(self);
    ObjectArrayView cells(nlearr.ptr());
    const bool own_builders = tree_only_builder(func);
    const py::object nlexpr = TNX_GLOBAL("NLExpr");
    for (PyObject *borrowed : cells) {
        py::object cell = hold(borrowed);
        paused_if(own_builders && exact_nlexpr(cell, nlexpr), [&] {
            py::object node = call(func, tree_of(cell));
            tnx::set_attr(cell, TNX_NAME("_root"), node);
            return node;
        });
    }
    return hold(self.ptr());
}

// ---- operators ------------------------------------------------------------------------

py::object add(PyObject *const *args) { return dispatch(args, kPlain, "_from_plus"); }
py::object radd(PyObject *const *args) { return dispatch(args, kReflected, "_from_plus"); }
py::object iadd(PyObject *const *args) { return dispatch(args, kInPlace, "_from_plus"); }
py::object sub(PyObject *const *args) { return dispatch(args, kPlain, "_from_minus"); }
py::object rsub(PyObject *const *args) { return dispatch(args, kReflected, "_from_minus"); }
py::object isub(PyObject *const *args) { return dispatch(args, kInPlace, "_from_minus"); }
py::object mul(PyObject *const *args) { return dispatch(args, kPlain, "_from_multiply"); }
py::object rmul(PyObject *const *args) { return dispatch(args, kReflected, "_from_multiply"); }
py::object imul(PyObject *const *args) { return dispatch(args, kInPlace, "_from_multiply"); }
py::object truediv(PyObject *const *args) { return dispatch(args, kPlain, "_from_divide"); }
py::object rtruediv(PyObject *const *args) { return dispatch(args, kReflected, "_from_divide"); }
py::object itruediv(PyObject *const *args) { return dispatch(args, kInPlace, "_from_divide"); }
py::object rpow(PyObject *const *args) { return dispatch(args, kReflected, "_from_pow"); }

py::object neg(PyObject *const *args) {
    return dispatch_unary(args[0], "_dispatch_unary_op", "_from_uminus");
}

// ---- powers ---------------------------------------------------------------------------

// x ** 2 squares every cell; an exponent array of one element equal to 2
// squares the cells laid out in the broadcast shape of both.
py::object pow(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    py::handle np = tnx::numpy();
    // The square of an array exponent is laid out by its shape, and every
    // power is that of what was laid out: an array is read as its data.
    const bool array = tnx::is_instance(other, get_attr(np, TNX_NAME("ndarray")));
    py::object exponent = array ? tnx::dense_data(other) : hold(other.ptr());
    if (array && tnx::equals(get_attr(exponent, TNX_NAME("size")), 1) &&
        squares(call_method(exponent, TNX_NAME("item")))) {
        py::object shape = call(TNX_GLOBAL("_broadcast_shapes"), get_attr(self, TNX_NAME("shape")),
                                get_attr(exponent, TNX_NAME("shape")));
        py::object reshaped = call_method(nlearr_of(self), TNX_NAME("reshape"), shape);
        return dispatch_unary(new_mnlexpr(reshaped), "_dispatch_unary_op", "_from_square");
    }
    if (squares(exponent)) return dispatch_unary(self, "_dispatch_unary_op", "_from_square");
    return dispatch(self, exponent, kPlain, "_from_pow");
}

py::object ipow(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (squares(other)) return dispatch_unary(self, "_idispatch_unary_op", "_from_square");
    return dispatch(args, kInPlace, "_from_pow");
}

}  // namespace arrayexpr::mnlexpr
