/*
 * Reads product operands and writes product cells. LinearCells copies each LinExpr cell's constant
 * and coefficients into flat vectors indexed by per-cell offsets, then holds every variable in a
 * second pass. VarCells type-checks and holds the Var cells of a C-contiguous copy. A
 * CellMaker::Writer is sized by a counting pass and filled by a second pass over the same
 * products. Its lists are then installed into one new LinExpr or QuadExpr.
 */
#include "cell_products.h"

#include <stdexcept>

#include "runtime/lazy_modules.h"
#include "runtime/native_function.h"

namespace py = pybind11;

namespace tnx {
namespace {

// PyList_New leaves the slots empty; the Writer fills exactly the counted number of them.
py::object new_list(Index n) { return own(PyList_New(n)); }

}  // namespace

LinearCells::LinearCells(const ObjectArrayView &cells, PyTypeObject *linexpr_type)
    : dims_(cells.shape().begin(), cells.shape().end()) {
    const size_t n = static_cast<size_t>(cells.size());
    std::vector<py::object> sources;
    sources.reserve(n);
    constants_.reserve(n);
    start_.reserve(n + 1);
    // Coefficients first: converting one may run code.
    for (PyObject *borrowed : cells) {
        py::object cell = hold(borrowed);
        const TnxLinExprObject *e = linexpr_cell(cell.ptr(), linexpr_type);
        // A cell that defers through cont_ref is flattened in a copy, which leaves the array's own
        // cell unchanged.
        if (!is_plain(e->cont_ref)) {
            cell = copy_linexpr(linexpr_type, cell.ptr());
            call_method(cell, TNX_NAME("_flatten"));
            e = linexpr_cell(cell.ptr(), linexpr_type);
        }
        const Py_ssize_t terms = linexpr_term_count(e);
        // Offsets into coeffs_: cells of 2 and 3 terms give start_ {0, 2, 5}, so cell 1 reads
        // coeffs_[2..5).
        start_.push_back(coeffs_.size());
        constants_.push_back(e->constant);
        read_coefficients(e->coeffs, terms, coeffs_);
        sources.push_back(std::move(cell));
    }
    start_.push_back(coeffs_.size());
    // Then the variables, each held, with no Python code running in between.
    vars_.reserve(coeffs_.size());
    for (size_t i = 0; i < n; ++i) {
        const auto *e = reinterpret_cast<const TnxLinExprObject *>(sources[i].ptr());
        const size_t terms = static_cast<size_t>(linexpr_term_count(e));
        // Later conversions may have run Python code that altered an earlier cell, so its term
        // count is checked again before its variables are taken.
        if (terms != start_[i + 1] - start_[i])
            throw py::value_error("a LinExpr changed its terms while it was read");
        vars_.append({PySequence_Fast_ITEMS(e->vars), terms});
    }
}

VarCells::VarCells(py::handle vararr, py::handle var_class) {
    if (!PyType_Check(var_class.ptr())) throw py::type_error("Var is not a class");
    auto *type = reinterpret_cast<PyTypeObject *>(var_class.ptr());
    // The contiguous copy makes span() walk the cells in C order.
    py::object contiguous = call_method(numpy(), TNX_NAME("ascontiguousarray"), vararr);
    const ObjectArrayView view(contiguous.ptr());
    dims_.assign(view.shape().begin(), view.shape().end());
    cells_.reserve(static_cast<size_t>(view.size()));
    for (PyObject *cell : view.span()) {
        PyObject *obj = ObjectArrayView::cell(cell);
        // Subclasses of the Var class pass as well.
        if (!PyObject_TypeCheck(obj, type))
            raise(PyExc_TypeError, "expected a Var in the variable array, got %.200s",
                  Py_TYPE(obj)->tp_name);
        cells_.append({&obj, 1});
    }
}

CellMaker::Writer::Writer(const Counter &count, FloatCache &floats)
    : floats_(floats),
      lin_coeffs_(new_list(count.nlin)),
      lin_vars_(new_list(count.nlin)),
      quad_coeffs_(new_list(count.nquad)),
      vars1_(new_list(count.nquad)),
      vars2_(new_list(count.nquad)) {}

py::object CellMaker::Writer::linexpr(PyTypeObject *type, double constant) const {
    // A LinExpr has no place for quadratic terms, so any counted one is an error.
    if (nquad_ != 0) throw std::logic_error("quadratic terms in a linear product cell");
    py::object cell = new_linexpr(type);
    auto *e = reinterpret_cast<TnxLinExprObject *>(cell.ptr());
    detail::replace_fields<2>({&e->coeffs, &e->vars}, {lin_coeffs_, lin_vars_});
    e->constant = constant;
    return cell;
}

py::object CellMaker::Writer::quadexpr(PyTypeObject *type, PyTypeObject *lin_type,
                                       double constant) const {
    py::object cell = new_quadexpr(type);
    auto *q = reinterpret_cast<TnxQuadExprObject *>(cell.ptr());
    detail::replace_fields<3>({&q->coeffs, &q->vars1, &q->vars2}, {quad_coeffs_, vars1_, vars2_});
    // The QuadExpr's linear part takes the linear terms and the summed constant.
    TnxLinExprObject *lin = quad_linear_part(q, lin_type);
    detail::replace_fields<2>({&lin->coeffs, &lin->vars}, {lin_coeffs_, lin_vars_});
    lin->constant = constant;
    return cell;
}

}  // namespace tnx
