#include "expr_operators.h"

#include "runtime/native_function.h"
#include "runtime/raise_errors.h"

namespace arrayexpr::expr_ops {

using operand::Kind;

// ---- comparisons -----------------------------------------------------------------------

py::object le(PyObject *const *args) {
    return operand::temp_constr(args[0], TNX_NAME("LESS_EQUAL"), args[1]);
}

py::object ge(PyObject *const *args) {
    return operand::temp_constr(args[0], TNX_NAME("GREATER_EQUAL"), args[1]);
}

py::object eq(PyObject *const *args) {
    return operand::temp_constr(args[0], TNX_NAME("EQUAL"), args[1]);
}

py::object ne(PyObject *const *) {
    tnx::throw_tarnex_error(0, "Inequality constraints not supported");
}

// ---- signs and subtraction -----------------------------------------------------------

py::object minus_one() { return py::float_(-1.0); }

namespace {

// -1.0 * other. Float arithmetic reads an int (or int subclass) by its
// value and a float subclass by its stored value, so a Python number is
// negated as float(number) instead: a difference shifts by the same number
// as the sum with the number's negative.
py::object negated(py::handle other) {
    if (PyFloat_Check(other.ptr()) || PyLong_Check(other.ptr()))
        return py::float_(-tnx::float_value(other));
    return tnx::op_mul(minus_one(), other);
}

}  // namespace

py::object plus_negated(py::handle self, py::handle other) {
    return tnx::op_add(self, negated(other));
}

py::object copy_plus(py::handle self, py::handle other) {
    return tnx::op_iadd(tnx::call_method(self, TNX_NAME("copy")), other);
}

py::object pos(PyObject *const *args) { return tnx::call_method(args[0], TNX_NAME("copy")); }

py::object neg(PyObject *const *args) { return tnx::op_mul(args[0], minus_one()); }

// An array is negated as its data, the one the sum reads.
py::object isub(PyObject *const *args) {
    return tnx::op_iadd(args[0], negated(operand::data_if_array(args[1])));
}

// ---- products and quotients -----------------------------------------------------------

py::object times_self(py::handle self, py::handle other) { return tnx::op_mul(self, other); }

namespace {

py::object reciprocal(py::handle divisor) { return tnx::op_truediv(py::float_(1.0), divisor); }

py::object scaled_by_reciprocal(py::handle self, py::handle other) {
    return tnx::op_imul(self, reciprocal(other));
}

py::object scaled_by_dense_reciprocal(py::handle self, py::handle other) {
    return tnx::op_imul(self, reciprocal(tnx::dense_of_sparse(other)));
}

py::object scaled_by_scalar_reciprocal(py::handle self, py::handle other) {
    return tnx::op_imul(self, reciprocal(tnx::as_float(other)));
}

const operand::Rule kItruediv[] = {
    {{Kind::NdArray}, scaled_by_reciprocal},
    {{Kind::Sparse}, scaled_by_dense_reciprocal},
    {{Kind::Scalar}, scaled_by_scalar_reciprocal},
};

}  // namespace

py::object times_reciprocal(py::handle self, py::handle other) {
    return tnx::op_mul(self, reciprocal(other));
}

py::object times_dense_reciprocal(py::handle self, py::handle other) {
    return tnx::op_mul(self, reciprocal(tnx::dense_of_sparse(other)));
}

py::object times_scalar_reciprocal(py::handle self, py::handle other) {
    return tnx::op_mul(self, reciprocal(tnx::as_float(other)));
}

py::object itruediv(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kItruediv, args[0], args[1]);
}

}  // namespace arrayexpr::expr_ops
