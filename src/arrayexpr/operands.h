// Operand dispatch of the operators of the array classes.
//
// Every binary operator looks at the other operand's kind, tries the kinds
// in the fixed order its documentation gives and hands the pair to the
// handler of the first kind that matches; an operand of no listed kind gets
// NotImplemented, so that Python tries the other side. An operator is then a
// table:
//
//   const Rule kAddCompact[] = {
//       {{Kind::MLinExpr}, add_compact_mlinexpr},
//       {{Kind::Var, Kind::LinExpr}, add_copy_iadd},  // one test with the pair
//       ...
//   };
//   return dispatch(kAddCompact, self, other);
//
// Kind tests are those of Python code: instance tests against the module's
// classes as bound when the test runs (so subclasses count), `_isscalar` for
// numbers and `scipy.sparse.issparse` for sparse matrices and arrays. Only
// the tests a table reaches are made.
//
// A handler computes with what its checks read: an operand that matched as
// an ndarray is handed on as its data (tnx::dense_data), never as itself,
// whose operators are its class's own (np.matrix's `*` is a matrix product,
// a masked array's data hides nothing). That one conversion is where every
// operator refuses an array that misreports its shape or has a masked entry.
#ifndef ARRAYEXPR_OPERANDS_H
#define ARRAYEXPR_OPERANDS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <span>

#include "arrays/sparse_operand.h"
#include "runtime/native_function.h"
#include "runtime/pyref.h"

namespace arrayexpr::operand {

namespace py = pybind11;

enum class Kind {
    None,       // ends a short kind list
    Scalar,     // what _toolbox._isscalar accepts
    NdArray,    // numpy.ndarray
    Sparse,     // what scipy.sparse.issparse accepts
    Var,
    LinExpr,
    QuadExpr,
    NLExpr,
    GenExpr,
    MVar,
    MLinExpr,
    MQuadExpr,
    MNLExpr,
    MConstr,
    MQConstr,
    MGenConstr,
};

// Whether `obj` is of `kind`.
bool is(Kind kind, py::handle obj);

// Up to eight kinds, tested in their order; unused entries are None.
using Kinds = std::array<Kind, 8>;

// Whether `obj` is of any of `kinds`, tested in their order.
bool is_any(const Kinds &kinds, py::handle obj);

using Handler = py::object (*)(py::handle self, py::handle other);

struct Rule {
    Kinds kinds;  // the rule applies when `other` is any of these
    Handler handle;
};

// What a rule's handler is handed for an operand that matched `kind`: an
// ndarray (of a subclass too) as tnx::dense_data gives it, anything else as
// it is.
py::object operand_as(Kind kind, py::handle obj);

// The same for an operand of any kind: an ndarray as its data.
py::object data_if_array(py::handle obj);

// The result of the first rule whose kinds `other` matches, handed other
// as operand_as gives it, else NotImplemented.
py::object dispatch(std::span<const Rule> rules, py::handle self, py::handle other);
// The same with `otherwise` for an operand that no rule takes.
py::object dispatch(std::span<const Rule> rules, py::handle self, py::handle other,
                    Handler otherwise);

// The handler that hands the pair on to self.<Name>(other), the method
// looked up when it runs; Name is a character array of static storage.
template <const char *Name>
py::object forward(py::handle self, py::handle other) {
    static PyObject *const name = tnx::intern_name(Name);
    return tnx::call_method(self, name, other);
}

// The same with a sparse operand's dense array, other.toarray() of what
// its one read made of it (tnx::dense_of_sparse).
template <const char *Name>
py::object forward_dense(py::handle self, py::handle other) {
    return forward<Name>(self, tnx::dense_of_sparse(other));
}

// The two branches of an operator that depends on self's form, after
// importing NumPy and SciPy: the `compact` rules while self._is_compact
// holds and the module-level class named `cls_name` keeps the compact form
// (its _keep_compact == 1, read only for a compact self); otherwise self is
// converted to the full form in place (also when no rule then takes the
// operand) and the `full` rules decide.
py::object dispatch_by_form(PyObject *cls_name, std::span<const Rule> compact,
                            std::span<const Rule> full, py::handle self, py::handle other);

// What an operation that takes a matrix operand reads of it, once, before
// anything else: an ndarray (of a subclass too) as its data, tnx::dense_data
// (which refuses one that reports a shape other than its data's, or holds a
// masked entry); a sparse operand as tnx::SparseOperand hands it on (its
// matrix(): SciPy's own class over the arrays and the shape that were read,
// which reads the same every time); anything else as it is. Later readers,
// the operations it is handed on to included, read only this; those that
// walk a sparse one read it through a SparseOperand of their own, which
// copies the arrays before anything follows their indices.
py::object matrix_data(py::handle matrix);

// Whether an exponent is a real number (what _isscalar accepts) equal to 2:
// the one exponent that squares. Any other object, an array cell holding a
// variable say, would compare truthy with 2 and must not square.
bool is_real_two(py::handle exponent);

// TempConstr(lhs, TNX.<sense_name>, rhs), the constraint description that
// the comparisons of the array classes return; both globals are looked up
// when this runs. The left side is passed on as it is, the right one as
// data_if_array gives it: the model lays the rows out by what was compared.
py::object temp_constr(py::handle lhs, PyObject *sense_name, py::handle rhs);

// The first rule whose kinds an operand matches (nullptr when none does),
// and the operand as its handler takes it (operand_as).
template <typename R>
struct Match {
    const R *rule = nullptr;
    py::object operand;
};

// The walk of dispatch, also for tables whose handlers take more than
// (self, other), such as item assignment's (self, index, value). R has a
// member `kinds`.
template <typename R>
Match<R> first_match(std::span<const R> rules, py::handle other) {
    for (const R &rule : rules)
        for (Kind kind : rule.kinds)
            if (kind != Kind::None && is(kind, other)) return {&rule, operand_as(kind, other)};
    return {};
}

}  // namespace arrayexpr::operand

#endif  // ARRAYEXPR_OPERANDS_H
