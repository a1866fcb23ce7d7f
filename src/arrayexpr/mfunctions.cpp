// The module functions of _arrayexpr: the array routines concatenate,
// hstack and vstack, their dispatcher, and the copy functions of their
// element arrays.
//
// NumPy does the shape work on object arrays; the dispatcher only picks the
// result class from the operands' kinds and decides what is joined: the
// element arrays of variables and constraints (so the result shares their
// elements, never their arrays), fresh full-form cells of linear and
// quadratic expressions, fresh NLExpr cells over the trees of nonlinear ones.
#include <array>
#include <span>

#include "arrays/array_views.h"
#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "cell_arrays.h"
#include "class_bodies.h"
#include "operands.h"

namespace arrayexpr {

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using operand::Kind;
using tnx::call;
using tnx::call_method;
using tnx::get_attr;
using tnx::native;
using tnx::own;

// An internal invariant of the copy functions; checked whatever the
// interpreter's optimisation level.
void require_instance(py::handle obj, const char *class_name) {
    if (!tnx::is_instance(obj, tnx::global_object(tnx::interned(class_name))))
        tnx::raise_bare(PyExc_AssertionError);
}

// A new full-form copy of an expression array of the class `class_name`;
// a compact one keeps its form.
py::object full_copy(py::handle obj, const char *class_name) {
    const bool compact = cells::is_compact(obj);
    require_instance(obj, class_name);
    return call_method(obj, compact ? TNX_NAME("_to_full") : TNX_NAME("_copy_full"));
}

py::object copy_learr(PyObject *const *args) {
    py::handle obj = args[0];
    py::handle np = tnx::numpy();
    py::object mlinexpr = TNX_GLOBAL("MLinExpr");
    py::object copy;
    if (tnx::is_instance(obj, get_attr(np, TNX_NAME("ndarray")))) {
        // Laid out by the shape of the array's data, and filled with it.
        py::object data = tnx::dense_data(obj);
        copy = call_method(mlinexpr, TNX_NAME("_zeros_full"), get_attr(data, TNX_NAME("shape")));
        copy = tnx::op_iadd(copy, data);
    } else if (tnx::is_instance(obj, TNX_GLOBAL("MVar"))) {
        copy = mlinexpr.attr("_from_mvar")(obj, "force_full"_a = true);
    } else {
        copy = full_copy(obj, "MLinExpr");
    }
    return get_attr(copy, TNX_NAME("_learr"));
}

py::object copy_learr_qearr(PyObject *const *args) {
    py::handle obj = args[0];
    tnx::numpy();
    py::object quad_copy;
    if (operand::is_any({Kind::NdArray, Kind::MVar, Kind::MLinExpr}, obj)) {
        // An array is laid out by the shape of its data, and filled with it.
        py::object value = operand::data_if_array(obj);
        quad_copy = call_method(TNX_GLOBAL("MQuadExpr"), TNX_NAME("_zeros_full"),
                                get_attr(value, TNX_NAME("shape")));
        // An MVar is declined by +=, which then falls back to +.
        quad_copy = tnx::op_iadd(quad_copy, value);
    } else {
        quad_copy = full_copy(obj, "MQuadExpr");
    }
    py::object linear = get_attr(quad_copy, TNX_NAME("_ndle"));
    if (cells::is_compact(linear)) linear = call_method(linear, TNX_NAME("_to_full"));
    py::object qearr = get_attr(quad_copy, TNX_NAME("_qearr"));
    py::object learr = get_attr(linear, TNX_NAME("_learr"));
    if (!tnx::compare(get_attr(qearr, TNX_NAME("shape")), get_attr(learr, TNX_NAME("shape")),
                      Py_EQ))
        tnx::raise_bare(PyExc_AssertionError);
    return py::make_tuple(qearr, learr);
}

// ---- the dispatcher ---------------------------------------------------------------

// One new list of what `gather` returns for each operand, in order.
template <typename F>
py::list gather(const py::tuple &operands, F &&gather_one) {
    py::list out(operands.size());
    for (size_t k = 0; k < operands.size(); ++k)
        out[k] = gather_one(py::handle(operands[k]));
    return out;
}

py::list element_arrays(const py::tuple &operands, PyObject *field) {
    return gather(operands, [&](py::handle elem) { return get_attr(elem, field); });
}

// The handle classes whose result joins the operands' own elements.
struct ElementRow {
    Kind kind;
    const char *class_name;  // module global of the result class
    const char *field;       // the operands' element array
};
constexpr ElementRow kElementRows[] = {
    {Kind::MVar, "MVar", "_vararr"},
    {Kind::MConstr, "MConstr", "_constrarr"},
    {Kind::MQConstr, "MQConstr", "_qconstrarr"},
    {Kind::MGenConstr, "MGenConstr", "_constrarr"},
};

constexpr operand::Kinds kLinearKinds = {Kind::NdArray, Kind::MVar, Kind::MLinExpr};
constexpr operand::Kinds kQuadraticKinds = {Kind::NdArray, Kind::MVar, Kind::MLinExpr,
                                            Kind::MQuadExpr};
constexpr operand::Kinds kNonlinearKinds = {Kind::NdArray, Kind::MVar, Kind::MLinExpr,
                                            Kind::MQuadExpr, Kind::MNLExpr};

bool all_of_kinds(const py::tuple &operands, const operand::Kinds &kinds) {
    for (py::handle elem : operands)
        if (!operand::is_any(kinds, elem)) return false;
    return true;
}

py::object join_linear(py::handle numpyfunc, const py::tuple &operands) {
    py::object copy = TNX_GLOBAL("_copy_learr");
    py::list learrs = gather(operands, [&](py::handle elem) { return call(copy, elem); });
    return call(TNX_GLOBAL("MLinExpr"), call(numpyfunc, learrs));
}

py::object join_quadratic(py::handle numpyfunc, const py::tuple &operands) {
    py::object copy = TNX_GLOBAL("_copy_learr_qearr");
    // All pairs first, then the two tuples of arrays.
    py::list pairs = gather(operands, [&](py::handle elem) { return call(copy, elem); });
    const size_t n = pairs.size();
    py::tuple qearrs(n), learrs(n);
    for (size_t k = 0; k < n; ++k) {
        py::object pair = pairs[k];
        auto [qearr, learr] = tnx::unpack<2>(pair);
        qearrs[k] = qearr;
        learrs[k] = learr;
    }
    py::object qearr = call(numpyfunc, qearrs);
    py::object learr = call(numpyfunc, learrs);
    py::object ndle = call(TNX_GLOBAL("MLinExpr"), learr);
    return TNX_GLOBAL("MQuadExpr")("qearr"_a = qearr, "ndle"_a = ndle);
}

py::object join_nonlinear(py::handle numpyfunc, const py::tuple &operands) {
    py::object coerce = get_attr(TNX_GLOBAL("MNLExpr"), TNX_NAME("_coerce_to_exprtree_array"));
    py::list tree_arrs = gather(operands, [&](py::handle elem) { return call(coerce, elem); });
    py::object tree_arr = call(numpyfunc, tree_arrs);
    // One new NLExpr per joined tree.
    py::object nlexpr = TNX_GLOBAL("NLExpr");
    tnx::ObjectArrayView trees(tree_arr.ptr());
    py::object nlearr = tnx::new_object_array(trees.shape());
    tnx::ObjectArrayView cells(nlearr.ptr(), true);
    cells.fill([&](tnx::Index flat) { return call(nlexpr, tnx::hold(trees[flat])); });
    return call(TNX_GLOBAL("MNLExpr"), nlearr);
}

py::object apply_routine(PyObject *const *args) {
    py::handle numpyfunc = args[0];
    tnx::numpy();
    // Read once: a generator of operands would be used up by the first test.
    py::tuple operands = py::reinterpret_borrow<py::tuple>(own(PySequence_Tuple(args[1])));
    for (const ElementRow &row : kElementRows) {
        if (!all_of_kinds(operands, {row.kind})) continue;
        py::list arrays = element_arrays(operands, tnx::interned(row.field));
        py::object joined = call(numpyfunc, arrays);
        return call(tnx::global_object(tnx::interned(row.class_name)), joined);
    }
    if (all_of_kinds(operands, kLinearKinds)) return join_linear(numpyfunc, operands);
    if (all_of_kinds(operands, kQuadraticKinds)) return join_quadratic(numpyfunc, operands);
    if (all_of_kinds(operands, kNonlinearKinds)) return join_nonlinear(numpyfunc, operands);
    throw py::value_error("Invalid types for array manipulation routine");
}

// ---- the routines -----------------------------------------------------------------

py::object routine(py::handle numpyfunc, py::handle tup) {
    return call(TNX_GLOBAL("_apply_array_manipulation_routine"), numpyfunc, tup);
}

py::object vstack(PyObject *const *args) {
    return routine(get_attr(tnx::numpy(), TNX_NAME("vstack")), args[0]);
}

py::object hstack(PyObject *const *args) {
    return routine(get_attr(tnx::numpy(), TNX_NAME("hstack")), args[0]);
}

py::object concatenate(PyObject *const *args) {
    py::object functools = own(PyImport_ImportModule("functools"));
    py::handle np = tnx::numpy();
    py::object numpyfunc = functools.attr("partial")(get_attr(np, TNX_NAME("concatenate")),
                                                     "axis"_a = py::handle(args[1]));
    return routine(numpyfunc, args[0]);
}

// The parts the three docstrings share.
#define ROUTINE_ARGUMENTS_AND_RESULT \
    "ARGUMENTS:\n" \
    "  tup: A sequence of matrix-friendly API objects\n" \
    "\n" \
    "RETURN VALUE:\n" \
    "  A matrix-friendly API object. Its type depends on the types of the\n" \
    "  inputs: an MVar for MVars only, the constraint class for handles of\n" \
    "  one constraint class only, else the first of MLinExpr, MQuadExpr and\n" \
    "  MNLExpr that holds every input (NumPy arrays count as constants).\n" \
    "\n"

constexpr const char *kVstackDoc =
    "ROUTINE:\n"
    "  vstack(tup)\n"
    "\n"
    "PURPOSE:\n"
    "  Stack arrays in sequence vertically (row wise).\n"
    "\n"
    ROUTINE_ARGUMENTS_AND_RESULT
    "EXAMPLE:\n"
    "  model = tx.Model()\n"
    "  X = model.addMVar((n, k))\n"
    "  Y = model.addMVar((m, k))\n"
    "  Z = tx.vstack((X, Y))  # an MVar of shape (n+m, k)\n";

constexpr const char *kHstackDoc =
    "ROUTINE:\n"
    "  hstack(tup)\n"
    "\n"
    "PURPOSE:\n"
    "  Stack arrays in sequence horizontally (column wise).\n"
    "\n"
    ROUTINE_ARGUMENTS_AND_RESULT
    "EXAMPLE:\n"
    "  model = tx.Model()\n"
    "  X = model.addMVar((k, n))\n"
    "  Y = model.addMVar((k, m))\n"
    "  Z = tx.hstack((X, Y))  # an MVar of shape (k, n+m)\n";

constexpr const char *kConcatenateDoc =
    "ROUTINE:\n"
    "  concatenate(tup, axis=0)\n"
    "\n"
    "PURPOSE:\n"
    "  Join a sequence of arrays along an existing axis.\n"
    "\n"
    ROUTINE_ARGUMENTS_AND_RESULT
    "EXAMPLE:\n"
    "  model = tx.Model()\n"
    "  X = model.addMVar((k, n))\n"
    "  Y = model.addMVar((k, m))\n"
    "  Z = tx.concatenate((X, Y), axis=1)  # an MVar of shape (k, n+m)\n";

#undef ROUTINE_ARGUMENTS_AND_RESULT

using tnx::MemberDef;
using tnx::MemberKind;

const MemberDef kFunctions[] = {
    {MemberKind::Method, {"_copy_learr", "obj", native<copy_learr>, nullptr}},
    {MemberKind::Method, {"_copy_learr_qearr", "obj", native<copy_learr_qearr>, nullptr}},
    {MemberKind::Method,
     {"_apply_array_manipulation_routine", "numpyfunc, tup", native<apply_routine>, nullptr}},
    {MemberKind::Method, {"vstack", "tup", native<vstack>, kVstackDoc}},
    {MemberKind::Method, {"hstack", "tup", native<hstack>, kHstackDoc}},
    {MemberKind::Method, {"concatenate", "tup, axis=0", native<concatenate>, kConcatenateDoc}},
};

}  // namespace

tnx::MemberList mfunctions_body() { return kFunctions; }

}  // namespace arrayexpr
