// The operators that the linear and quadratic expression arrays (MLinExpr,
// MQuadExpr) define alike: the comparisons, the signs and subtraction, the
// reflected sum, and the quotients and powers that become products with a
// reciprocal or hand the pair over to the nonlinear form of self.
//
// Each class names its nonlinear form, MNLExpr._from_<class>(self), as the
// template argument `Nonlinear`; the operators here never look at the form
// (compact or full) of self.
#ifndef ARRAYEXPR_EXPR_OPERATORS_H
#define ARRAYEXPR_EXPR_OPERATORS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include "arrays/sparse_views.h"
#include "runtime/lazy_modules.h"
#include "runtime/pyref.h"
#include "operands.h"

namespace arrayexpr::expr_ops {

namespace py = pybind11;

using Nonlinear = py::object (*)(py::handle self);

// ---- comparisons: member bodies (self, rhs) -------------------------------------

// TempConstr(self, TNX.<sense>, rhs).
py::object le(PyObject *const *args);
py::object ge(PyObject *const *args);
py::object eq(PyObject *const *args);
// Refused: TarnexError(0, "Inequality constraints not supported").
py::object ne(PyObject *const *args);

// ---- signs and subtraction ----------------------------------------------------------

py::object minus_one();

// self + (-1.0 * other): the operand's own (reflected) product negates it,
// except a Python number, which becomes -float(other).
py::object plus_negated(py::handle self, py::handle other);

// ret = self.copy(); ret += other: the sum as the in-place addition into a copy.
py::object copy_plus(py::handle self, py::handle other);

// Member bodies: self.copy(); self * -1.0; self += -1.0 * other (a Python
// number negated as in plus_negated, an array as its data).
py::object pos(PyObject *const *args);
py::object neg(PyObject *const *args);
py::object isub(PyObject *const *args);

template <Nonlinear N>
py::object nonlinear_minus(py::handle self, py::handle other) {
    return tnx::op_sub(N(self), other);
}

template <Nonlinear N>
inline const operand::Rule kSub[] = {
    {{operand::Kind::NLExpr}, nonlinear_minus<N>},
    {{operand::Kind::Var, operand::Kind::LinExpr, operand::Kind::QuadExpr,
      operand::Kind::NdArray, operand::Kind::MVar, operand::Kind::MLinExpr,
      operand::Kind::MQuadExpr, operand::Kind::Scalar},
     plus_negated},
};

// self - other: a nonlinear operand meets the nonlinear form of self, any
// other listed kind is added negated.
template <Nonlinear N>
py::object sub(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kSub<N>, args[0], args[1]);
}

// other + self: a nonlinear operand adds the nonlinear form of self, any
// other operand is added as self + other.
template <Nonlinear N>
py::object radd(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (operand::is(operand::Kind::NLExpr, other)) return tnx::op_add(other, N(self));
    return tnx::op_add(self, other);
}

// other - self: other - N(self) for a nonlinear operand, else (-1.0 * self)
// + other.
template <Nonlinear N>
py::object rsub(PyObject *const *args) {
    py::handle self = args[0], other = args[1];
    if (operand::is(operand::Kind::NLExpr, other)) return tnx::op_sub(other, N(self));
    py::object negated = tnx::op_mul(minus_one(), self);
    return tnx::op_add(negated, other);
}

// ---- products, quotients and powers ---------------------------------------------------

// self * other, through the operator (and so through self's own __mul__).
py::object times_self(py::handle self, py::handle other);

template <Nonlinear N>
py::object nonlinear_times_self(py::handle self, py::handle other) {
    return tnx::op_mul(other, N(self));
}

// Division by numbers is the product with their reciprocal, 1.0 / divisor:
// self * r for `/`, self *= r for `/=`; a sparse divisor is made dense, a
// scalar one converted with float() first.
py::object times_reciprocal(py::handle self, py::handle other);
py::object times_dense_reciprocal(py::handle self, py::handle other);
py::object times_scalar_reciprocal(py::handle self, py::handle other);

template <Nonlinear N>
py::object nonlinear_quotient(py::handle self, py::handle other) {
    return tnx::op_truediv(N(self), other);
}

// self /= other (member body): numbers only.
py::object itruediv(PyObject *const *args);

// other / N(self).
template <Nonlinear N>
py::object over_nonlinear(py::handle self, py::handle other) {
    return tnx::op_truediv(other, N(self));
}

// Which comes first in other.toarray() / N(self) for a sparse numerator:
// each step may run Python code, and each class keeps its own order.
enum class SparseNumerator { DenseFirst, NonlinearFirst };

template <Nonlinear N, SparseNumerator Order>
py::object dense_over_nonlinear(py::handle self, py::handle other) {
    if constexpr (Order == SparseNumerator::DenseFirst) {
        py::object numerator = tnx::dense_of_sparse(other);
        return tnx::op_truediv(numerator, N(self));
    } else {
        py::object denominator = N(self);
        return tnx::op_truediv(tnx::dense_of_sparse(other), denominator);
    }
}

template <Nonlinear N, SparseNumerator Order>
inline const operand::Rule kRtruediv[] = {
    {{operand::Kind::Scalar, operand::Kind::NdArray, operand::Kind::Var, operand::Kind::LinExpr,
      operand::Kind::QuadExpr, operand::Kind::NLExpr},
     over_nonlinear<N>},
    {{operand::Kind::Sparse}, dense_over_nonlinear<N, Order>},
};

// other / self (member body): numbers, arrays and scalar expressions are
// divided by the nonlinear form of self; NotImplemented otherwise.
template <Nonlinear N, SparseNumerator Order>
py::object rtruediv(PyObject *const *args) {
    tnx::numpy();
    tnx::scipy_sparse();
    return operand::dispatch(kRtruediv<N, Order>, args[0], args[1]);
}

// other ** N(self).
template <Nonlinear N>
py::object power_of_nonlinear(py::handle self, py::handle other) {
    return tnx::op_pow(other, N(self));
}

template <Nonlinear N>
inline const operand::Rule kRpow[] = {
    {{operand::Kind::NdArray, operand::Kind::Var, operand::Kind::LinExpr,
      operand::Kind::QuadExpr, operand::Kind::NLExpr, operand::Kind::Scalar},
     power_of_nonlinear<N>},
};

// other ** self (member body): an array, a scalar expression or a number
// raised to the nonlinear form of self; NotImplemented otherwise.
template <Nonlinear N>
py::object rpower(PyObject *const *args) {
    tnx::numpy();
    return operand::dispatch(kRpow<N>, args[0], args[1]);
}

}  // namespace arrayexpr::expr_ops

#endif  // ARRAYEXPR_EXPR_OPERATORS_H
