// Cells of sums of products, each built once with all its terms: the cells
// of matrix products of expression arrays with numbers, variables and one
// another.
//
// A product cell is the sum over t of the products of two scalar operands
// (a LinExpr, a Var or a number). Its terms are those that the scalar types'
// own arithmetic gives for that sum, in the same order (NumPy's object
// arithmetic forms the products one by one and adds them up left to right),
// but no intermediate expression is made:
//
//     tnx::LinearCells left(learr, linexpr_type);     // reads every cell once
//     tnx::CellMaker make(linexpr_type, quadexpr_type);
//     make.linear(pairs, tnx::product_of(left, numbers));   // a new LinExpr
//
// `pairs(f)` calls f(a, b) for each t with the operands' items; an operand
// (LinearCells, VarCells, Numbers) turns its item, a position or a stored
// value, into the scalar. The operands hold a reference to every variable
// they hand out: Python code that runs between reading the cells and
// building (a conversion of the other operand, another thread) may change or
// empty the cells' lists without freeing what the build uses.
#ifndef TNX_CELL_PRODUCTS_H
#define TNX_CELL_PRODUCTS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>
#include <vector>

#include "arrays/array_views.h"
#include "arrays/operand_fit.h"
#include "cell_build.h"

namespace tnx {

// ---- operands ---------------------------------------------------------------

// One LinExpr operand: constant and terms.
struct LinearRef {
    double constant;
    std::span<const double> coeffs;
    std::span<PyObject *const> vars;
};

// The LinExpr cells of an array, read once, in C order, with a reference to
// every variable. A cell that defers to another expression (cont_ref) is
// read through a flattened copy. TypeError for a cell of another type.
class LinearCells {
public:
    LinearCells(const ObjectArrayView &cells, PyTypeObject *linexpr_type);
    LinearCells(const LinearCells &) = delete;
    LinearCells &operator=(const LinearCells &) = delete;

    Index size() const { return static_cast<Index>(constants_.size()); }
    // The dimensions of the array read, for tnx::require_fit.
    OperandData data() const { return {"expression array", dims_}; }
    LinearRef operator()(Index i) const {
        const size_t from = start_[i], n = start_[i + 1] - from;
        return {constants_[i], std::span<const double>(coeffs_).subspan(from, n),
                vars_.span().subspan(from, n)};
    }

private:
    std::vector<Index> dims_;
    std::vector<double> constants_, coeffs_;
    std::vector<size_t> start_;
    HeldRefs vars_;
};

// The Var cells of an array in C order, each held. TypeError for a cell that
// is not a Var.
class VarCells {
public:
    VarCells(pybind11::handle vararr, pybind11::handle var_class);
    // The dimensions of the data read, for tnx::require_fit.
    OperandData data() const { return {"variable array", dims_}; }
    PyObject *operator()(Index i) const { return cells_.span()[static_cast<size_t>(i)]; }

private:
    std::vector<Index> dims_;
    HeldRefs cells_;
};

// The float64 items of an array in C order; a stored value of a sparse
// matrix passes through.
struct Numbers {
    std::span<const double> values;
    double operator()(Index i) const { return values[static_cast<size_t>(i)]; }
    double operator()(double value) const { return value; }
};

// ---- the products of two scalar operands -------------------------------------
// Each adds the product's terms to a sink (lin(c, v) and quad(c, v1, v2)) and
// returns its constant.

// A number times a Var in a term list of its own, as LinExpr(coeffs, vars)
// takes it: the coefficient unchanged, no constant.
template <class Sink>
double multiply(Sink &sink, double coeff, PyObject *var) {
    sink.lin(coeff, var);
    return 0.0;
}
template <class Sink>
double multiply(Sink &sink, PyObject *var, double coeff) {
    return multiply(sink, coeff, var);
}

// A LinExpr times a number (either side).
template <class Sink>
double multiply(Sink &sink, const LinearRef &e, double factor) {
    for (size_t k = 0; k < e.coeffs.size(); ++k) sink.lin(factor * e.coeffs[k], e.vars[k]);
    return 0.0 + factor * e.constant;
}
template <class Sink>
double multiply(Sink &sink, double factor, const LinearRef &e) {
    return multiply(sink, e, factor);
}

// The product of two linear operands, each a constant (read as 0.0 + c) and
// coefficients: the constant times the other's terms (when not zero), first
// the left constant, then the right, then every pair of terms.
template <class Sink>
double multiply(Sink &sink, const LinearRef &a, const LinearRef &b) {
    const double ca = 0.0 + a.constant, cb = 0.0 + b.constant;
    if (ca != 0.0)
        for (size_t j = 0; j < b.coeffs.size(); ++j) sink.lin(ca * b.coeffs[j], b.vars[j]);
    if (cb != 0.0)
        for (size_t i = 0; i < a.coeffs.size(); ++i) sink.lin(cb * a.coeffs[i], a.vars[i]);
    for (size_t i = 0; i < a.coeffs.size(); ++i)
        for (size_t j = 0; j < b.coeffs.size(); ++j)
            sink.quad(a.coeffs[i] * b.coeffs[j], a.vars[i], b.vars[j]);
    return ca * cb;
}

// A Var as a linear operand: coefficient 1.0, constant 0.0.
struct VarAsLinear {
    PyObject *var;
    double one = 1.0;
    LinearRef ref() const { return {0.0, {&one, 1}, {&var, 1}}; }
};
template <class Sink>
double multiply(Sink &sink, const LinearRef &e, PyObject *var) {
    const VarAsLinear v{var};
    return multiply(sink, e, v.ref());
}
template <class Sink>
double multiply(Sink &sink, PyObject *var, const LinearRef &e) {
    const VarAsLinear v{var};
    return multiply(sink, v.ref(), e);
}

// The product of the items of two operands, for pairs(f).
template <class Left, class Right>
struct Product {
    const Left &left;
    const Right &right;
    template <class Sink, class A, class B>
    double operator()(Sink &sink, A a, B b) const {
        return multiply(sink, left(a), right(b));
    }
};
template <class Left, class Right>
Product<Left, Right> product_of(const Left &left, const Right &right) {
    return {left, right};
}

// ---- new cells --------------------------------------------------------------

// Makes the cells: the sum over the pairs of the products, each cell with
// term lists of its own, allocated at their final lengths. Equal
// coefficients share float objects within one maker.
class CellMaker {
public:
    CellMaker(PyTypeObject *linexpr_type, PyTypeObject *quadexpr_type = nullptr)
        : linexpr_(linexpr_type), quadexpr_(quadexpr_type) {}

    // A LinExpr (the products must be linear).
    template <class Pairs, class Prod>
    pybind11::object linear(Pairs &&pairs, const Prod &product) {
        return make(pairs, product, false);
    }

    // A QuadExpr, also when no quadratic term arises.
    template <class Pairs, class Prod>
    pybind11::object quadratic(Pairs &&pairs, const Prod &product) {
        return make(pairs, product, true);
    }

private:
    struct Counter {
        Index nlin = 0, nquad = 0;
        void lin(double, PyObject *) { ++nlin; }
        void quad(double, PyObject *, PyObject *) { ++nquad; }
    };

    class Writer {
    public:
        Writer(const Counter &count, FloatCache &floats);
        void lin(double c, PyObject *v) {
            set(lin_coeffs_, nlin_, floats_.get(c));
            set(lin_vars_, nlin_++, v);
        }
        void quad(double c, PyObject *v1, PyObject *v2) {
            set(quad_coeffs_, nquad_, floats_.get(c));
            set(vars1_, nquad_, v1);
            set(vars2_, nquad_++, v2);
        }
        pybind11::object linexpr(PyTypeObject *type, double constant) const;
        pybind11::object quadexpr(PyTypeObject *type, PyTypeObject *lin_type,
                                  double constant) const;

    private:
        static void set(const pybind11::object &list, Index k, PyObject *item) {
            PyList_SET_ITEM(list.ptr(), k, Py_NewRef(item));
        }
        FloatCache &floats_;
        pybind11::object lin_coeffs_, lin_vars_, quad_coeffs_, vars1_, vars2_;
        Index nlin_ = 0, nquad_ = 0;
    };

    template <class Pairs, class Prod>
    pybind11::object make(Pairs &pairs, const Prod &product, bool quadratic) {
        Counter count;
        sum(pairs, product, count);
        Writer out(count, floats_);
        const double constant = sum(pairs, product, out);
        return quadratic ? out.quadexpr(quadexpr_, linexpr_, constant)
                         : out.linexpr(linexpr_, constant);
    }

    // The constant of the sum, added up as NumPy adds the products: the first
    // product's alone, then (0.0 + sum) + next, as the scalar sum reads its
    // left operand.
    template <class Pairs, class Prod, class Sink>
    static double sum(Pairs &pairs, const Prod &product, Sink &sink) {
        double constant = 0.0;
        bool first = true;
        pairs([&](auto a, auto b) {
            const double c = product(sink, a, b);
            constant = first ? c : (0.0 + constant) + c;
            first = false;
        });
        return constant;
    }

    PyTypeObject *linexpr_, *quadexpr_;
    FloatCache floats_;
};

}  // namespace tnx

#endif  // TNX_CELL_PRODUCTS_H
