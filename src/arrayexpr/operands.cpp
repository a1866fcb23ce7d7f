/*
 * Implements the kind tests and the dispatch walk declared in operands.h. A Kind is tested either
 * by an isinstance check against a class looked up at test time (a module global, a privately
 * bound scalar type, or numpy.ndarray) or by calling a predicate (_isscalar,
 * scipy.sparse.issparse). dispatch runs the handler of the rule first_match finds, with the
 * operand as operand_as converts it, and otherwise returns NotImplemented or runs the given
 * fallback. The remaining helpers are built on the same kind tests.
 */
#include "operands.h"

#include "arrays/array_views.h"
#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"
#include "cell_arrays.h"
#include "class_bodies.h"

namespace arrayexpr::operand {

namespace {

// The scalar expression types are bound privately at load, not module globals.
py::object type_object(PyTypeObject *type) {
    // A null pointer means the type was not bound at load; raising here keeps the isinstance test
    // from running against a null class.
    if (!type) throw py::type_error("scalar expression type not bound");
    return tnx::hold(reinterpret_cast<PyObject *>(type));
}

// Only kinds tested by isinstance have a class; None, Scalar and Sparse are handled by calls in
// is() and would reach the TypeError below.
py::object class_of(Kind kind) {
    switch (kind) {
    case Kind::Var: return TNX_GLOBAL("Var");
    case Kind::LinExpr: return type_object(linexpr_type());
    case Kind::QuadExpr: return type_object(quadexpr_type());
    case Kind::NLExpr: return TNX_GLOBAL("NLExpr");
    case Kind::GenExpr: return TNX_GLOBAL("GenExpr");
    case Kind::MVar: return TNX_GLOBAL("MVar");
    case Kind::MLinExpr: return TNX_GLOBAL("MLinExpr");
    case Kind::MQuadExpr: return TNX_GLOBAL("MQuadExpr");
    case Kind::MNLExpr: return TNX_GLOBAL("MNLExpr");
    case Kind::MConstr: return TNX_GLOBAL("MConstr");
    case Kind::MQConstr: return TNX_GLOBAL("MQConstr");
    case Kind::MGenConstr: return TNX_GLOBAL("MGenConstr");
    case Kind::NdArray: return tnx::get_attr(tnx::numpy(), TNX_NAME("ndarray"));
    case Kind::None:
    case Kind::Scalar:
    case Kind::Sparse: break;
    }
    throw py::type_error("operand kind without a class");
}

}  // namespace

// None never matches, so the None padding in a Kinds array is inert; every kind other than Scalar
// and Sparse is an isinstance test, so subclasses match too.
bool is(Kind kind, py::handle obj) {
    switch (kind) {
    case Kind::None: return false;
    case Kind::Scalar: return tnx::truth(tnx::call(TNX_GLOBAL("_isscalar"), obj));
    case Kind::Sparse:
        return tnx::truth(tnx::call(tnx::get_attr(tnx::scipy_sparse(), TNX_NAME("issparse")), obj));
    default: return tnx::is_instance(obj, class_of(kind));
    }
}

bool is_any(const Kinds &kinds, py::handle obj) {
    for (Kind kind : kinds)
        if (kind != Kind::None && is(kind, obj)) return true;
    return false;
}

py::object operand_as(Kind kind, py::handle obj) {
    // Only an ndarray match is converted; data_if_array passes Kind::None to mean "hand on
    // unchanged".
    if (kind == Kind::NdArray) return tnx::dense_data(obj);
    return tnx::hold(obj.ptr());
}

py::object data_if_array(py::handle obj) {
    return operand_as(is(Kind::NdArray, obj) ? Kind::NdArray : Kind::None, obj);
}

py::object dispatch(std::span<const Rule> rules, py::handle self, py::handle other,
                    Handler otherwise) {
    const Match<Rule> match = first_match(rules, other);
    if (match.rule) return match.rule->handle(self, match.operand);
    return otherwise(self, other);
}

py::object dispatch(std::span<const Rule> rules, py::handle self, py::handle other) {
    return dispatch(rules, self, other,
                    [](py::handle, py::handle) { return tnx::not_implemented(); });
}

py::object dispatch_by_form(PyObject *cls_name, std::span<const Rule> compact,
                            std::span<const Rule> full, py::handle self, py::handle other) {
    tnx::numpy();
    tnx::scipy_sparse();
    // Because && stops at a false is_compact, the class's _keep_compact is read only for a compact
    // self.
    if (cells::is_compact(self) && cells::keeps_compact(tnx::global_object(cls_name)))
        return dispatch(compact, self, other);
    // The conversion changes self in place, so it stays full even when the full table then rejects
    // the operand with NotImplemented.
    tnx::call_method(self, TNX_NAME("_convert_to_full"));
    return dispatch(full, self, other);
}

py::object matrix_data(py::handle matrix) {
    if (is(Kind::NdArray, matrix)) return tnx::dense_data(matrix);
    // What is returned is the matrix rebuilt from the one read made through SparseOperand, not the
    // original object.
    if (is(Kind::Sparse, matrix)) return tnx::hold(tnx::SparseOperand(matrix).matrix().ptr());
    return tnx::hold(matrix.ptr());
}

bool is_real_two(py::handle exponent) {
    // The scalar test runs first, so the equality comparison is made only with a real number: 2 or
    // 2.0 pass, 3 or an array cell fail.
    return is(Kind::Scalar, exponent) && tnx::compare(exponent, py::float_(2.0), Py_EQ);
}

py::object temp_constr(py::handle lhs, PyObject *sense_name, py::handle rhs) {
    py::object temp_constr_class = TNX_GLOBAL("TempConstr");
    py::object sense = tnx::get_attr(TNX_GLOBAL("TNX"), sense_name);
    // Only the right side is converted from ndarray to its data; lhs goes to TempConstr unchanged.
    return tnx::call(temp_constr_class, lhs, sense, data_if_array(rhs));
}

}  // namespace arrayexpr::operand
