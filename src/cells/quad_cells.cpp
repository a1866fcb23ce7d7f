/*
 * Reads QuadExpr cells in bulk into flat arrays for the product builders, scales one cell in
 * place, and sums two cells into a new one. The constructor works in two passes. First it converts
 * every coefficient, which may run Python code, into lin_coeffs_ and quad_coeffs_ and records
 * per-cell start offsets. Then it takes the variables with no Python code in between and rechecks
 * each term count against those offsets. scale_quadexpr and quadexpr_sum take their direct path
 * only for plain cells of the exact type; any other cell goes through its own _mul or through
 * Python's +.
 */
#include "quad_cells.h"

#include "runtime/native_function.h"

namespace py = pybind11;

namespace tnx {
namespace {

bool plain_quadexpr(const TnxQuadExprObject *q, PyTypeObject *linexpr_type) {
    // quad_linear_part raises TypeError when the linear part is missing or of the wrong type, so
    // such a cell raises here instead of returning false.
    return is_plain(q->cont_ref) && is_plain(quad_linear_part(q, linexpr_type)->cont_ref);
}

// a's list followed by b's, a new list.
py::object joined(PyObject *a, Py_ssize_t na, PyObject *b, Py_ssize_t nb) {
    py::object out = own(PyList_New(na + nb));
    for (Py_ssize_t k = 0; k < na; ++k)
        PyList_SET_ITEM(out.ptr(), k, Py_NewRef(PyList_GET_ITEM(a, k)));
    for (Py_ssize_t k = 0; k < nb; ++k)
        PyList_SET_ITEM(out.ptr(), na + k, Py_NewRef(PyList_GET_ITEM(b, k)));
    return out;
}

}  // namespace

QuadCells::QuadCells(const ObjectArrayView &cells, PyTypeObject *quadexpr_type,
                     PyTypeObject *linexpr_type)
    : dims_(cells.shape().begin(), cells.shape().end()) {
    const size_t n = static_cast<size_t>(cells.size());
    std::vector<py::object> sources;  // the cells read (or their flattened copies)
    sources.reserve(n);
    constants_.reserve(n);
    // There are n+1 offsets, so cell i's terms lie in [start[i], start[i+1]); for example, cells
    // with 2 and 3 linear terms give lin_start_ {0, 2, 5}.
    lin_start_.reserve(n + 1);
    quad_start_.reserve(n + 1);
    // Coefficients first: converting one may run code.
    for (PyObject *borrowed : cells) {
        py::object cell = hold(borrowed);
        const TnxQuadExprObject *q = quadexpr_cell(cell.ptr(), quadexpr_type);
        if (!plain_quadexpr(q, linexpr_type)) {
            // The flattening runs on a copy, so the caller's cell is left as it was.
            cell = copy_quadexpr(quadexpr_type, linexpr_type, cell.ptr());
            call_method(cell, TNX_NAME("_flatten"));
            q = quadexpr_cell(cell.ptr(), quadexpr_type);
        }
        const TnxLinExprObject *lin = quad_linear_part(q, linexpr_type);
        // Recorded before reading, so each offset marks where this cell's coefficients begin.
        lin_start_.push_back(lin_coeffs_.size());
        quad_start_.push_back(quad_coeffs_.size());
        constants_.push_back(lin->constant);
        read_coefficients(lin->coeffs, linexpr_term_count(lin), lin_coeffs_);
        // Checked again after the linear coefficients were converted, since that conversion may
        // run code.
        q = quadexpr_cell(cell.ptr(), quadexpr_type);
        read_coefficients(q->coeffs, quadexpr_term_count(q), quad_coeffs_);
        // Keeps each cell, or its flattened copy, alive until the second pass takes its variables.
        sources.push_back(std::move(cell));
    }
    lin_start_.push_back(lin_coeffs_.size());
    quad_start_.push_back(quad_coeffs_.size());
    // Then the variables, each held, with no Python code running in between.
    lin_vars_.reserve(lin_coeffs_.size());
    vars1_.reserve(quad_coeffs_.size());
    vars2_.reserve(quad_coeffs_.size());
    for (size_t i = 0; i < n; ++i) {
        const auto *q = reinterpret_cast<const TnxQuadExprObject *>(sources[i].ptr());
        const TnxLinExprObject *lin = quad_linear_part(q, linexpr_type);
        const size_t nlin = static_cast<size_t>(linexpr_term_count(lin));
        const size_t nquad = static_cast<size_t>(quadexpr_term_count(q));
        // Code run while converting a later cell may have changed an earlier one; a differing
        // count would make the spans below overrun the lists, so the constructor raises instead.
        if (nlin != lin_start_[i + 1] - lin_start_[i] ||
            nquad != quad_start_[i + 1] - quad_start_[i])
            throw py::value_error("a QuadExpr changed its terms while it was read");
        lin_vars_.append({PySequence_Fast_ITEMS(lin->vars), nlin});
        vars1_.append({PySequence_Fast_ITEMS(q->vars1), nquad});
        vars2_.append({PySequence_Fast_ITEMS(q->vars2), nquad});
    }
}

void scale_quadexpr(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *cell,
                    double factor, FloatCache &floats) {
    // Holds the cell while the coefficient conversion below may run code.
    py::object held = hold(cell);
    const TnxQuadExprObject *q = quadexpr_cell(cell, type);
    // quadexpr_cell accepts subtypes, but the direct path needs the exact type.
    if (!Py_IS_TYPE(cell, type) || !plain_quadexpr(q, linexpr_type)) {
        own(PyObject_CallMethod(cell, "_mul", "d", factor));
        return;
    }
    std::vector<double> coeffs;
    // Converted before the cell is checked again, because conversion may run code that changes the
    // cell.
    read_coefficients(q->coeffs, quadexpr_term_count(q), coeffs);
    for (double &c : coeffs) c *= factor;
    auto *target = quadexpr_cell(cell, type);
    // If the term count no longer matches, the new list would leave coeffs out of step with vars1
    // and vars2.
    if (quadexpr_term_count(target) != static_cast<Py_ssize_t>(coeffs.size()))
        throw py::value_error("QuadExpr terms changed while they were read");
    py::object list;
    {
        GcPause pause;
        list = detail::coeff_list(static_cast<Index>(coeffs.size()), coeffs_from(coeffs), floats);
    }
    // Held before the old coefficient list is released, so the linear part still exists when it is
    // scaled.
    py::object linear = hold(target->linexpr);
    detail::replace_fields<1>({&target->coeffs}, {list});
    // The linear part carries the constant, so the constant is scaled there as well.
    scale_linexpr(linexpr_type, linear.ptr(), factor, floats);
}

py::object quadexpr_sum(PyTypeObject *type, PyTypeObject *linexpr_type, PyObject *a,
                        PyObject *b) {
    py::object ha = hold(a), hb = hold(b);
    const TnxQuadExprObject *qa = quadexpr_cell(a, type), *qb = quadexpr_cell(b, type);
    // A subtype or a cell with a cont_ref goes through Python's own addition.
    if (!Py_IS_TYPE(a, type) || !Py_IS_TYPE(b, type) || !plain_quadexpr(qa, linexpr_type) ||
        !plain_quadexpr(qb, linexpr_type))
        return own(PyNumber_Add(a, b));
    // Nothing below runs code of the user's, and paused, no collection runs
    // a finalizer between the term counts read and the items copied by them.
    GcPause pause;
    py::object cell = new_quadexpr(type);
    qa = quadexpr_cell(a, type);
    qb = quadexpr_cell(b, type);
    const TnxLinExprObject *la = quad_linear_part(qa, linexpr_type);
    const TnxLinExprObject *lb = quad_linear_part(qb, linexpr_type);
    // Both counts are checked before joined copies exactly that many items from each list.
    const Py_ssize_t nla = linexpr_term_count(la), nlb = linexpr_term_count(lb);
    const Py_ssize_t nqa = quadexpr_term_count(qa), nqb = quadexpr_term_count(qb);
    auto *q = reinterpret_cast<TnxQuadExprObject *>(cell.ptr());
    TnxLinExprObject *lin = quad_linear_part(q, linexpr_type);
    detail::replace_fields<3>({&q->coeffs, &q->vars1, &q->vars2},
                              {joined(qa->coeffs, nqa, qb->coeffs, nqb),
                               joined(qa->vars1, nqa, qb->vars1, nqb),
                               joined(qa->vars2, nqa, qb->vars2, nqb)});
    detail::replace_fields<2>({&lin->coeffs, &lin->vars},
                              {joined(la->coeffs, nla, lb->coeffs, nlb),
                               joined(la->vars, nla, lb->vars, nlb)});
    // The constants add; for example, 1.5 and 2 give 3.5.
    lin->constant = la->constant + lb->constant;
    return cell;
}

}  // namespace tnx
