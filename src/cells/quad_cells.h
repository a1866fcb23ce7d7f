// QuadExpr cells read in bulk, as operands of the products and sums that
// build new quadratic cells with CellMaker (cell_products.h):
//
//     tnx::QuadCells left(qearr_view, quadexpr_type, linexpr_type);
//     make.quadratic(pairs, tnx::product_of(left, numbers));   // cell times number
//
// and the in-place scaling of a QuadExpr cell.
#ifndef TNX_QUAD_CELLS_H
#define TNX_QUAD_CELLS_H

#include <Python.h>
#include <pybind11/pybind11.h>

#include <span>
#include <vector>

#include "arrays/array_views.h"
#include "cell_build.h"
#include "cell_products.h"

namespace tnx {

// One QuadExpr operand: its linear part and its quadratic terms.
struct QuadRef {
    LinearRef lin;
    std::span<const double> coeffs;
    std::span<PyObject *const> vars1, vars2;
};

// The QuadExpr cells of an array, read once, in C order, with a reference
// to every variable (as LinearCells holds them). A cell that defers to
// another expression (cont_ref, in itself or its linear part) is read
// through a flattened copy. TypeError for a cell of another type.
class QuadCells {
public:
    QuadCells(const ObjectArrayView &cells, PyTypeObject *quadexpr_type,
              PyTypeObject *linexpr_type);
    QuadCells(const QuadCells &) = delete;
    QuadCells &operator=(const QuadCells &) = delete;

    Index size() const { return static_cast<Index>(constants_.size()); }
    // The dimensions of the array read, for tnx::require_fit.
    OperandData data() const { return {"expression array", dims_}; }
    QuadRef operator()(Index i) const {
        const size_t lf = lin_start_[i], ln = lin_start_[i + 1] - lf;
        const size_t qf = quad_start_[i], qn = quad_start_[i + 1] - qf;
        return {{constants_[i], std::span<const double>(lin_coeffs_).subspan(lf, ln),
                 lin_vars_.span().subspan(lf, ln)},
                std::span<const double>(quad_coeffs_).subspan(qf, qn),
                vars1_.span().subspan(qf, qn), vars2_.span().subspan(qf, qn)};
    }

private:
    std::vector<Index> dims_;
    std::vector<double> constants_, lin_coeffs_, quad_coeffs_;
    std::vector<size_t> lin_start_, quad_start_;
    HeldRefs lin_vars_, vars1_, vars2_;
};

// A QuadExpr times a number (either side), as the scalar type's own product
// makes it: every coefficient and the constant scaled, terms in order.
template <class Sink>
double multiply(Sink &sink, const QuadRef &q, double factor) {
    for (size_t k = 0; k < q.lin.coeffs.size(); ++k)
        sink.lin(q.lin.coeffs[k] * factor, q.lin.vars[k]);
    for (size_t k = 0; k < q.coeffs.size(); ++k)
        sink.quad(q.coeffs[k] * factor, q.vars1[k], q.vars2[k]);
    return q.lin.constant * factor;
}
template <class Sink>
double multiply(Sink &sink, double factor, const QuadRef &q) {
    return multiply(sink, q, factor);
}

// Multiplies a QuadExpr cell by `factor` in place, as its _mul(factor) does:
// its linear part and every quadratic coefficient, into new lists of the
// same lengths. A cell of a subtype, or one that defers to another
// (cont_ref), is scaled by its own _mul. TypeError for a cell that is no
// QuadExpr.
void scale_quadexpr(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *cell,
                    double factor, FloatCache &floats);

// The sum a + b of two QuadExpr cells as a new cell, as the scalar type's
// own + makes it (the terms of a, then those of b).
pybind11::object quadexpr_sum(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *a,
                              PyObject *b);

}  // namespace tnx

#endif  // TNX_QUAD_CELLS_H
